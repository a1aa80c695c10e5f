#include "http/request_parser.h"

#include <stdexcept>
#include <vector>

#include "base/text.h"

namespace http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Whether a line of `head` ends in a LF without its CR.
bool hasBareLf(std::string_view head) {
  for (size_t lf = head.find('\n'); lf != std::string_view::npos; lf = head.find('\n', lf + 1)) {
    if (lf == 0 || head[lf - 1] != '\r') return true;
  }
  return false;
}

// `head` with every bare LF made a CRLF.
std::string withCrlfLineEnds(std::string_view head) {
  std::string out;
  out.reserve(head.size() + 64);
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) out += '\r';
    out += head[i];
  }
  return out;
}

// The HTTP version a request line names ("HTTP/1.1" -> 11) and where its minor digit stands
// in `head`; version -1 when the line ends in no version of that form.
struct RequestVersion {
  int version = -1;
  size_t minorAt = 0;
};

RequestVersion requestVersion(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  size_t space = line.rfind(' ');
  if (space == std::string_view::npos || line.size() - space - 1 != 8) return {};
  std::string_view v = line.substr(space + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!v.starts_with("HTTP/") || !digit(v[5]) || v[6] != '.' || !digit(v[7])) return {};
  return {.version = (v[5] - '0') * 10 + (v[7] - '0'), .minorAt = space + 8};
}

// Hands the head to Beast's parser, which takes CRLF line ends only: a head with bare LFs goes
// to it rewritten. HTTP/1.x with a higher minor version is read as the highest one known here
// (another major version stays the parser's to refuse).
std::expected<void, Refusal> feedHead(std::string_view head, RequestParser& parser) {
  RequestVersion version = requestVersion(head);
  std::string rewritten;
  const bool laterMinor = version.version > 11 && version.version < 20;
  if (hasBareLf(head) || laterMinor) {
    // A CR added before a LF comes after the request line's text, so minorAt still holds.
    rewritten = withCrlfLineEnds(head);
    if (laterMinor) rewritten[version.minorAt] = '1';
    head = rewritten;
  }
  beast::error_code ec;
  size_t used = FeedParser(parser, head, ec);
  if (!ec && (used != head.size() || !parser.is_header_done())) ec = bhttp::error::bad_field;
  if (!ec) return {};
  if (ec == bhttp::error::header_limit) {
    return std::unexpected(Refusal{.status = 431, .text = "Request Header Fields Too Large"});
  }
  if (ec == bhttp::error::bad_transfer_encoding &&
      parser.get().count(bhttp::field::content_length) == 0) {
    return std::unexpected(Refusal{.status = 501, .text = "Unsupported transfer encoding"});
  }
  return std::unexpected(Refusal{.status = 400, .text = "Bad Request"});
}

Refusal badRequestAtOnce(std::string text = "Bad Request") {
  return {.status = 400, .text = std::move(text), .close = RefusalClose::kAtOnce};
}

// Reads the request-target into the request's paths and query: origin form, or absolute form
// whose authority (returned) stands for the host.
std::expected<std::string, Refusal> readTarget(Request& req) {
  std::string_view target = req.target;
  std::string authority;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    target.remove_prefix(target.find("//") + 2);
    size_t slash = target.find('/');
    authority = std::string(target.substr(0, slash));
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  } else if (!target.starts_with("/") && !(target == "*" && req.method == "OPTIONS")) {
    return std::unexpected(badRequestAtOnce());
  }
  size_t q = target.find('?');
  req.rawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  auto path = Unescape(req.rawPath, /*plusIsSpace=*/false);
  if (!path) return std::unexpected(badRequestAtOnce());
  req.path = std::move(*path);
  return authority;
}

// Reads how the body is delimited. A request that declares its length two ways could be read
// two ways, so it is refused.
std::expected<void, Refusal> readBodyFraming(Request& req, const RequestParser& parser) {
  std::vector<std::string_view> lengths = req.headers.Values("Content-Length");
  bool hasTE = req.headers.Has("Transfer-Encoding");
  if ((hasTE && !lengths.empty()) || lengths.size() > 1) {
    return std::unexpected(badRequestAtOnce());
  }
  for (std::string_view te : req.headers.Values("Transfer-Encoding")) {
    while (!te.empty()) {
      size_t comma = te.find(',');
      std::string coding = base::ToLower(base::TrimSpace(te.substr(0, comma)));
      if (!coding.empty()) req.transferEncoding.push_back(coding);
      te = comma == std::string_view::npos ? std::string_view{} : te.substr(comma + 1);
    }
  }
  // The parser takes a body it cannot delimit as absent and would read it as the next request.
  // Without "chunked" last its end cannot be found at all; other codings are not understood.
  if (!req.transferEncoding.empty()) {
    if (req.transferEncoding.back() != "chunked") {
      return std::unexpected(Refusal{.status = 400, .text = "Bad Request"});
    }
    if (req.transferEncoding.size() > 1) {
      return std::unexpected(Refusal{.status = 501, .text = "Unsupported transfer encoding"});
    }
  }
  if (parser.chunked()) {
    req.contentLength = -1;
  } else {
    req.contentLength = static_cast<int64_t>(parser.content_length().value_or(0));
  }
  return {};
}

// Whether the client waits for "100 Continue"; an expectation other than that one is refused.
std::expected<bool, Refusal> readExpect(const Request& req, const RequestParser& parser) {
  std::string_view expect = req.headers.Get("Expect");
  if (expect.empty()) return false;
  if (req.versionMinor >= 1 && base::EqualFoldAscii(expect, "100-continue")) {
    return !parser.is_done();
  }
  return std::unexpected(
      Refusal{.status = 417, .text = "Expectation Failed", .close = RefusalClose::kAtOnce});
}

}  // namespace

void PrepareParser(RequestParser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
}

HeadScan ScanHead(std::string_view in, size_t from) {
  HeadScan scan;
  // Empty lines before a request line are ignored (clients may send a CRLF after a body).
  for (;;) {
    std::string_view rest = in.substr(scan.blank);
    if (rest.starts_with('\n')) {
      scan.blank += 1;
    } else if (rest.starts_with("\r\n")) {
      scan.blank += 2;
    } else {
      break;
    }
  }
  std::string_view head = in.substr(scan.blank);
  if (scan.blank > 0) from = 0;  // what was passed over belonged to an empty line
  for (size_t lf = head.find('\n', from); lf != std::string_view::npos;
       lf = head.find('\n', lf + 1)) {
    // The head ends with an empty line: a LF, then a LF alone or a CRLF.
    if (lf + 1 >= head.size() || (head[lf + 1] == '\r' && lf + 2 >= head.size())) {
      scan.scanned = lf;
      return scan;
    }
    if (head[lf + 1] == '\n') {
      scan.length = lf + 2;
      return scan;
    }
    if (head[lf + 1] == '\r' && head[lf + 2] == '\n') {
      scan.length = lf + 3;
      return scan;
    }
  }
  scan.scanned = head.size();
  return scan;
}

std::expected<ParsedHead, Refusal> ParseHead(std::string_view head, RequestParser& parser) {
  if (auto fed = feedHead(head, parser); !fed) return std::unexpected(std::move(fed.error()));
  auto& msg = parser.get();
  ParsedHead parsed;
  Request& req = parsed.request;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.versionMinor = msg.version() % 10;
  req.headers.Reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& field : msg) {
    req.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  auto authority = readTarget(req);
  if (!authority) return std::unexpected(std::move(authority.error()));
  std::vector<std::string_view> hosts = req.headers.Values("Host");
  if (hosts.size() > 1 || (req.versionMinor >= 1 && hosts.empty() && authority->empty())) {
    return std::unexpected(badRequestAtOnce("Bad Request: missing required Host header"));
  }
  req.host =
      !authority->empty() ? std::move(*authority) : std::string(hosts.empty() ? "" : hosts[0]);
  if (auto framed = readBodyFraming(req, parser); !framed) {
    return std::unexpected(std::move(framed.error()));
  }
  auto expectContinue = readExpect(req, parser);
  if (!expectContinue) return std::unexpected(std::move(expectContinue.error()));
  parsed.expectContinue = *expectContinue;
  parsed.keepAlive = msg.keep_alive();
  return parsed;
}

// Beast throws std::length_error for a single field longer than its field store takes
// (64 KiB), well below the header limit: that is an oversized header too, in the header block
// or in a chunked body's trailer.
size_t FeedParser(RequestParser& parser, std::string_view bytes, boost::beast::error_code& ec) {
  try {
    return parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
    return 0;
  }
}

}  // namespace http
