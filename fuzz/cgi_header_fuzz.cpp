// A CGI script's output as the gateway reads it: the header block line by line (each line
// bounded), then the body. The input is the script's whole standard output; the reply must be
// what the header block rules give, and an accepted reply's body must be every byte after the
// block, unchanged. A "Status" line in any other spelling is an ordinary header.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "check.h"
#include "http/cgi_gateway.h"
#include "http/headers.h"
#include "test_support/fake_http.h"

namespace {

constexpr size_t kLineLimit = 64 * 1024;  // the longest header line, without its line end

struct Reply {
  int status = 0;  // 0: no status sent at all
  http::Headers headers;
  std::string body;
};

std::string_view trimBlank(std::string_view v) {
  size_t b = v.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return v.substr(b, v.find_last_not_of(" \t\r\n") - b + 1);
}

// The header block rules, written out plainly over the whole output.
Reply model(std::string_view out) {
  Reply r;
  size_t pos = 0;
  int status = 0, lines = 0;
  bool blank = false;
  http::Headers headers;
  while (pos < out.size()) {
    size_t lf = out.find('\n', pos);
    size_t len = (lf == std::string_view::npos ? out.size() : lf) - pos;
    std::string_view line = out.substr(pos, len);
    pos = lf == std::string_view::npos ? out.size() : lf + 1;
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kLineLimit) {
      r.status = 500;
      return r;
    }
    if (line.empty()) {
      blank = true;
      break;
    }
    ++lines;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    if (!http::IsToken(name)) continue;
    std::string_view value = trimBlank(line.substr(colon + 1));
    if (name != "Status") {
      headers.Add(name, std::string(value));
      continue;
    }
    if (value.size() < 3) return r;  // an empty 200
    std::string_view code = value.substr(0, 3);
    bool digits = code.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits) {
      bool sign = code[0] == '+' || code[0] == '-';
      if (sign && code.substr(1).find_first_not_of("0123456789") == std::string_view::npos) {
        r.status = 500;
      }
      return r;
    }
    status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    if (status < 100) {
      r.status = 500;
      return r;
    }
  }
  if (lines == 0 || !blank) {
    r.status = 500;
    return r;
  }
  if (status == 0 && !headers.Get("Location").empty()) status = 302;
  if (status == 0 && headers.Get("Content-Type").empty()) {
    r.status = 500;
    return r;
  }
  r.status = status == 0 ? 200 : status;
  r.headers = headers;
  r.body = std::string(out.substr(pos));
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  std::string_view out(reinterpret_cast<const char*>(data), size);
  base::UniqueFd fd(memfd_create("cgi-output", MFD_CLOEXEC));
  CHECK(fd.get() >= 0);
  size_t off = 0;
  while (off < size) {
    ssize_t n = write(fd.get(), data + off, size - off);
    CHECK(n > 0);
    off += static_cast<size_t>(n);
  }
  CHECK(lseek(fd.get(), 0, SEEK_SET) == 0);

  http::testing::RecordingWriter w;
  CHECK(http::RelayCgiOutput(w, fd.get()));
  Reply want = model(out);
  CHECK(w.status() == want.status);
  CHECK(w.body() == want.body);
  CHECK(w.sentHeaders().fields() == want.headers.fields());
  return 0;
}
