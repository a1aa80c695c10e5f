#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "base/error.h"
#include "http/headers.h"

namespace http {

// The text a body read fails with once it needs more bytes than its limit allows.
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

// Where body bytes come from: the connection, or memory in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to buf.size() bytes; 0 at the end of the body.
  virtual std::expected<size_t, std::string> Read(std::span<char> buf) = 0;
};

// The request body as handlers read it, with an optional byte limit. When a read would go
// past the limit it fails with kBodyTooLarge and the connection is closed after the reply.
class Body {
 public:
  Body() = default;
  Body(BodySource* source, std::function<void()> onTooLarge)
      : source_(source), onTooLarge_(std::move(onTooLarge)) {}

  // Allows at most `limit` bytes to be read from now on.
  void SetLimit(int64_t limit) { limit_ = limit; }
  // Reads up to buf.size() bytes; 0 at the end of the body.
  std::expected<size_t, std::string> Read(std::span<char> buf);
  // Reads the whole rest of the body (within the limit).
  std::expected<std::string, std::string> ReadAll();
  // Whether a read has gone past the limit: every read from then on fails with kBodyTooLarge.
  bool TooLarge() const { return tooLarge_; }

 private:
  BodySource* source_ = nullptr;
  std::function<void()> onTooLarge_;
  std::optional<int64_t> limit_;
  int64_t consumed_ = 0;
  bool tooLarge_ = false;
};

// One HTTP request as handlers see it.
struct Request {
  std::string method;         // as sent, case preserved ("POST")
  std::string target;         // the request-target as sent
  std::string rawPath;        // the path as sent, still percent-encoded
  std::string path;           // the path with percent escapes decoded
  std::string rawQuery;       // the query as sent, without "?"; empty when there is none
  int versionMinor = 1;       // HTTP/1.<versionMinor>
  Headers headers;            // request header fields in arrival order
  std::string host;           // the Host header (or the authority of an absolute target)
  std::string remoteAddr;     // the client's "ip:port"
  int64_t contentLength = 0;  // declared body length; -1 when unknown (chunked)
  std::vector<std::string> transferEncoding;  // transfer codings, lower case, in order
  mutable Body body;                          // the body, read by the handler as a stream
  base::Cancellation cancel;                  // fires when the client goes away
  // Notes that this request proved the token, so that its connection is among the last to be
  // closed when descriptors run short. Unset on requests that did not come from a connection.
  std::function<void()> showedToken;
  // Set while the request is answered on the event loop, which must never wait: a handler
  // whose answer would (a large file, a folder's listing) calls it before writing anything and
  // returns, and the request is answered again on a thread of its own.
  std::function<void()> leaveLoop;

  // The first value of query parameter `name` (form decoding: "+" is a blank), or "".
  std::string QueryValue(std::string_view name) const;
};

// Decodes a query string into its pairs, in order. Pairs with a bad escape or a ";" are left out:
// some servers and proxies split pairs at an unescaped ";" and others do not, so such a pair
// could mean one thing to a proxy in front and another here.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

// Percent-decodes `s`; with `plusIsSpace` a "+" becomes a blank. Fails on a bad escape
// ("invalid URL escape "%zz"").
std::expected<std::string, base::Error> Unescape(std::string_view s, bool plusIsSpace);

}  // namespace http
