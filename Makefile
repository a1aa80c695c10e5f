# The two commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench clean install package fuzz-build fuzz fuzz-smoke sanitize sanitize-asan sanitize-tsan

deps:
	scripts/install-deps

$(BUILD)/build.ninja $(BUILD)/Makefile:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/quovenkHost -dir examples/demo

test: build fuzz-smoke
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The program, its manual page, the README and the example application, below $(PREFIX)
# (and below $(DESTDIR) when that is set, for a staged install).
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, written to $(BUILD)/package/.
package: build
	cpack -G DEB --config $(BUILD)/CPackConfig.cmake -B $(abspath $(BUILD))/package

# The suite again under AddressSanitizer + UndefinedBehaviorSanitizer (all but the browser and
# the slow cases, which `make test` runs once), and the concurrent parts under ThreadSanitizer:
# connection threads, the CGI body copier, command and shell runs with their cancellation, the
# raiser's stop from two threads, and the load test. Reports go to files, so that one from a
# program a test starts (the server, the raiser's driver) fails the run as surely as one from
# the test itself. Tests that measure memory are left out: a sanitizer's own bookkeeping swamps
# what they measure; so is the one that starts the server with only 32 descriptors, which the
# sanitizer's runtime shares with it.
SANITIZE_EXCLUDE = Slow|SmallMemory|AcceptFailuresAreLogged
TSAN_TESTS = Connection|Stop|Cgi|CGI|Concurrent|Exec|NativeShell|Watch|RunDialog|Front|UnderLoad|Sessions|ProcRoutes|Proc\.
ASAN_REPORTS = $(abspath $(BUILD)-asan)/sanitizer-reports
TSAN_REPORTS = $(abspath $(BUILD)-tsan)/sanitizer-reports
define check_reports
if ls $(1)/* >/dev/null 2>&1; then cat $(1)/*; echo "sanitizer reports: $(1)"; exit 1; fi
endef

sanitize: sanitize-asan sanitize-tsan

sanitize-asan: deps
	cmake -S . -B $(BUILD)-asan -DQV_SANITIZE=address,undefined >/dev/null
	cmake --build $(BUILD)-asan -j $(JOBS)
	rm -rf $(ASAN_REPORTS) && mkdir -p $(ASAN_REPORTS)
	cd $(BUILD)-asan || exit 1; status=0; \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:log_path=$(ASAN_REPORTS)/asan \
	  UBSAN_OPTIONS=print_stacktrace=1:log_path=$(ASAN_REPORTS)/ubsan \
	  ctest --output-on-failure -j $(JOBS) --timeout 300 -LE browser -E '$(SANITIZE_EXCLUDE)' || status=1; \
	  $(call check_reports,$(ASAN_REPORTS)); exit $$status

sanitize-tsan: deps
	cmake -S . -B $(BUILD)-tsan -DQV_SANITIZE=thread >/dev/null
	cmake --build $(BUILD)-tsan -j $(JOBS)
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	cd $(BUILD)-tsan || exit 1; status=0; \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$(TSAN_REPORTS)/tsan \
	  ctest --output-on-failure -j $(JOBS) --timeout 300 -LE browser -R '$(TSAN_TESTS)' -E '$(SANITIZE_EXCLUDE)' \
	  || status=1; \
	  $(call check_reports,$(TSAN_REPORTS)); exit $$status

# Fuzz targets (clang-16 with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer).
# `make fuzz` runs each target for FUZZ_SECONDS on a copy of its corpus (standard error closed:
# the code's log lines would drown the reports, which still show); `make fuzz-smoke` replays
# each corpus once, which `make test` does.
FUZZ_BUILD ?= $(BUILD)-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))

fuzz-build: deps
	CXX=clang++-16 cmake -S fuzz -B $(FUZZ_BUILD) >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz-smoke: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  out=$$($(FUZZ_BUILD)/$${t}_fuzz -runs=0 fuzz/corpus/$$t 2>&1) || { echo "$$out"; exit 1; }; \
	  echo "$$t: $$(echo "$$out" | tail -1)"; \
	done

fuzz: fuzz-build
	@failed=""; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t && cp -n fuzz/corpus/$$t/* $(FUZZ_BUILD)/corpus/$$t/ ; \
	  $(FUZZ_BUILD)/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -close_fd_mask=2 \
	    -artifact_prefix=$(FUZZ_BUILD)/$$t- $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t \
	    >$(FUZZ_BUILD)/$$t.log 2>&1 || failed="$$failed $$t"; \
	  grep -E '^stat::number_of_executed_units|ERROR|SUMMARY' $(FUZZ_BUILD)/$$t.log | sed "s/^/$$t: /"; \
	done; \
	if [ -n "$$failed" ]; then echo "failed:$$failed (logs: $(FUZZ_BUILD)/<target>.log)"; exit 1; fi

# `make bench ROWS="cgi fs_list"` runs only the named rows (bench/run.py's workload names).
ROWS ?=
bench: deps
	cmake -S . -B $(BUILD)-release -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)-release -j $(JOBS)
	python3 bench/run.py $(BUILD)-release --out $(BUILD)/bench/summary.tsv $(if $(ROWS),--only $(ROWS))

clean:
	rm -rf $(BUILD) $(BUILD)-release $(BUILD)-fuzz $(BUILD)-asan $(BUILD)-tsan
