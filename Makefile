# The two commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench clean fuzz-build fuzz fuzz-smoke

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

# Fuzz targets (clang-16 with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer).
# `make fuzz` runs each target for FUZZ_SECONDS on a copy of its corpus; `make fuzz-smoke`
# replays each corpus once, which `make test` does.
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
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t && cp -n fuzz/corpus/$$t/* $(FUZZ_BUILD)/corpus/$$t/ ; \
	  $(FUZZ_BUILD)/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/$$t- $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t 2>&1 \
	    | grep -E '^stat::number_of_executed_units|ERROR|SUMMARY' | sed "s/^/$$t: /" ; \
	done

bench: deps
	cmake -S . -B $(BUILD)-release -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)-release -j $(JOBS)
	bench/run $(BUILD)-release

clean:
	rm -rf $(BUILD) $(BUILD)-release $(BUILD)-fuzz $(BUILD)-asan $(BUILD)-tsan
