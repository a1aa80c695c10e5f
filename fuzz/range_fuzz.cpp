// Range and conditional requests against a small file: the reply's status, headers and body
// must agree with each other and with the file, whatever Range, If-Range, If-Match,
// If-None-Match, If-Modified-Since and If-Unmodified-Since say.
//
// Input: byte 0 is the file size; byte 1 picks the method (bits 0-1: GET, HEAD, POST, GET),
// an unknown modification time (bit 2), a Content-Type set beforehand (bit 3) and a file
// offset that is not 0 (bit 4). Then lines: the first byte of each picks the header, the rest
// is its value.
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "check.h"
#include "http/date.h"
#include "http/file_responder.h"
#include "test_support/fake_http.h"

namespace {

constexpr int64_t kModTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::string_view kHeaders[] = {
    "Range", "If-Range", "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"};
constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "GET"};

struct Span {
  int64_t start, length;
  bool operator==(const Span&) const = default;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A run of digits; too large a number counts as the largest.
std::optional<int64_t> number(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return {};
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
  return v;
}

enum class RangeAnswer { kWhole, kParts, kMalformed, kUnsatisfiable };

// What a Range header asks of a file of `size` bytes, the ranges wholly past the end dropped.
RangeAnswer expectRanges(std::string_view header, int64_t size, std::vector<Span>& parts) {
  size_t eq = header.find('=');
  if (eq == std::string_view::npos || eq != 5) return RangeAnswer::kMalformed;
  for (size_t i = 0; i < 5; ++i) {
    if ((header[i] | 0x20) != "bytes"[i]) return RangeAnswer::kMalformed;
  }
  bool any = false;
  std::string_view rest = header.substr(eq + 1);
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view rangeSpec = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!rangeSpec.empty()) {
      any = true;
      size_t dash = rangeSpec.find('-');
      if (dash == std::string_view::npos) return RangeAnswer::kMalformed;
      std::string_view a = trim(rangeSpec.substr(0, dash)), b = trim(rangeSpec.substr(dash + 1));
      if (a.empty()) {
        auto n = number(b);
        if (!n) return RangeAnswer::kMalformed;
        if (*n > 0 && size > 0) parts.push_back({size - std::min(*n, size), std::min(*n, size)});
      } else {
        auto first = number(a);
        auto last = b.empty() ? std::optional<int64_t>(size - 1) : number(b);
        if (!first || !last || (!b.empty() && *last < *first)) return RangeAnswer::kMalformed;
        if (*first < size) parts.push_back({*first, std::min(*last, size - 1) - *first + 1});
      }
    }
    if (comma == std::string_view::npos) break;
  }
  if (!any) return RangeAnswer::kMalformed;
  if (parts.empty()) return size == 0 ? RangeAnswer::kWhole : RangeAnswer::kUnsatisfiable;
  int64_t total = 0;
  for (const Span& p : parts) total += p.length;
  return total <= size ? RangeAnswer::kParts : RangeAnswer::kWhole;
}

// "bytes a-b/size" as a span.
std::optional<Span> parseContentRange(std::string_view v, int64_t size) {
  if (!v.starts_with("bytes ")) return {};
  v.remove_prefix(6);
  size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return {};
  auto a = number(v.substr(0, dash)), b = number(v.substr(dash + 1, slash - dash - 1));
  auto total = number(v.substr(slash + 1));
  if (!a || !b || !total || *total != size || *a > *b || *b >= size) return {};
  return Span{*a, *b - *a + 1};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  const int64_t fileSize = data[0];
  const uint8_t control = data[1];
  const std::string method(kMethods[control & 3]);
  const int64_t modTime = (control & 4) ? 0 : kModTime;
  const bool presetType = control & 8;
  const off_t startOffset = (control & 16) ? fileSize / 2 + 1 : 0;

  std::string content;
  for (int64_t i = 0; i < fileSize; ++i) content += static_cast<char>('a' + (i * 7) % 26);
  base::UniqueFd fd(memfd_create("range", MFD_CLOEXEC));
  CHECK(fd.get() >= 0);
  CHECK(write(fd.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size()));
  CHECK(lseek(fd.get(), startOffset, SEEK_SET) == startOffset);

  http::testing::FakeRequest req(method, "/file.bin");
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  bool conditional = false;
  std::string_view range;
  size_t ranges = 0;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.empty()) continue;
    std::string_view name = kHeaders[static_cast<uint8_t>(line[0]) % std::size(kHeaders)];
    std::string_view value = line.substr(1);
    req.request.headers.Add(name, std::string(value));
    if (name == "Range") {
      if (ranges++ == 0) range = value;
    } else if (!value.empty()) {
      conditional = true;
    }
  }

  http::testing::RecordingWriter w;
  if (presetType) w.header().Set("Content-Type", "application/x-preset");
  http::ServeContent(w, req.request, "file.bin", modTime, fd.get());

  // The file's offset is left as it was.
  CHECK(lseek(fd.get(), 0, SEEK_CUR) == startOffset);

  const http::Headers& h = w.sentHeaders();
  const std::string& body = w.body();
  const bool head = method == "HEAD";
  const int status = w.code();
  CHECK(h.Has("Last-Modified") == (modTime != 0));
  if (modTime != 0) CHECK(h.Get("Last-Modified") == http::HttpDate(modTime));

  switch (status) {
    case 304:
      CHECK(method != "POST");
      CHECK(body.empty() && !h.Has("Content-Type") && !h.Has("Content-Length"));
      break;
    case 412:
      CHECK(body.empty());
      break;
    case 416:
      CHECK(h.Get("Content-Type") == "text/plain; charset=utf-8");
      CHECK(body == "invalid range\n" || body == "requested range not satisfiable\n");
      if (body == "requested range not satisfiable\n") {
        CHECK(h.Get("Content-Range") == "bytes */" + std::to_string(fileSize));
      }
      break;
    case 200:
      CHECK(h.Get("Content-Length") == std::to_string(fileSize));
      CHECK(h.Get("Accept-Ranges") == "bytes");
      CHECK(body == (head ? "" : content));
      break;
    case 206: {
      std::string_view type = h.Get("Content-Type");
      std::vector<Span> sent;
      if (type.starts_with("multipart/byteranges; boundary=")) {
        std::string boundary(type.substr(type.find('=') + 1));
        CHECK(!boundary.empty());
        CHECK(h.Get("Content-Range").empty());
        if (head) {
          CHECK(body.empty());
          break;
        }
        CHECK(h.Get("Content-Length") == std::to_string(body.size()));
        std::string_view b = body;
        const std::string tail = "\r\n--" + boundary + "--\r\n";
        CHECK(b.ends_with(tail));
        b.remove_suffix(tail.size());
        std::string sep = "--" + boundary + "\r\n";
        while (!b.empty()) {
          CHECK(b.starts_with(sep));
          b.remove_prefix(sep.size());
          size_t end = b.find("\r\n\r\n");
          CHECK(end != std::string_view::npos);
          std::string_view heads = b.substr(0, end);
          b.remove_prefix(end + 4);
          CHECK(heads.starts_with("Content-Range: "));
          size_t crlf = heads.find("\r\n");
          CHECK(crlf != std::string_view::npos);
          auto span = parseContentRange(heads.substr(15, crlf - 15), fileSize);
          CHECK(span.has_value());
          CHECK(heads.substr(crlf + 2).starts_with("Content-Type: "));
          CHECK(b.substr(0, span->length) ==
                std::string_view(content).substr(span->start, span->length));
          b.remove_prefix(span->length);
          sent.push_back(*span);
          if (!b.empty()) {
            CHECK(b.starts_with("\r\n"));
            b.remove_prefix(2);
          }
        }
        CHECK(sent.size() >= 2);
      } else {
        auto span = parseContentRange(h.Get("Content-Range"), fileSize);
        CHECK(span.has_value());
        CHECK(h.Get("Content-Length") == std::to_string(span->length));
        if (!head) CHECK(body == std::string_view(content).substr(span->start, span->length));
        sent.push_back(*span);
      }
      int64_t total = 0;
      for (const Span& s : sent) total += s.length;
      CHECK(total <= fileSize);
      break;
    }
    default:
      CHECK(false);
  }

  // Without preconditions the reply follows from the Range header alone.
  if (!conditional) {
    std::vector<Span> parts;
    RangeAnswer want = range.empty() ? RangeAnswer::kWhole : expectRanges(range, fileSize, parts);
    switch (want) {
      case RangeAnswer::kWhole:
        CHECK(status == 200);
        break;
      case RangeAnswer::kMalformed:
        CHECK(status == 416 && body == "invalid range\n");
        break;
      case RangeAnswer::kUnsatisfiable:
        CHECK(status == 416 && body == "requested range not satisfiable\n");
        break;
      case RangeAnswer::kParts:
        CHECK(status == 206);
        if (!head && parts.size() == 1) {
          CHECK(body == std::string_view(content).substr(parts[0].start, parts[0].length));
        }
        break;
    }
  }

  // Dates: what HttpDate writes, ParseHttpDate reads back.
  if (size >= 10) {
    uint64_t raw = 0;
    for (int i = 2; i < 10; ++i) raw = raw << 8 | data[i];
    int64_t t = static_cast<int64_t>(raw % 253402300800ULL);  // up to the end of year 9999
    CHECK(http::ParseHttpDate(http::HttpDate(t)) == t);
  }
  return 0;
}
