#pragma once

// Reading a request head: where it ends in the input, and what it says. Pure code over bytes;
// the connection feeds it what the socket delivered.

#include <boost/beast/http.hpp>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "http/request.h"

namespace http {

// Beast's parser of one request; it keeps the framing of the body after the head.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// The largest request head taken: request line and header fields together; a longer one gets
// 431 Request Header Fields Too Large.
inline constexpr size_t kHeaderLimit = 64 * 1024;

// A parser set up for the next request: the head limit above, no limit on the body (the
// handlers set their own).
void PrepareParser(RequestParser& parser);

// Where the head of the next request stands in the input. Lines may end in CRLF or in a bare LF.
struct HeadScan {
  size_t blank = 0;    // bytes of empty lines before the request line, to be skipped
  size_t length = 0;   // the head after them, its closing empty line included; 0: incomplete
  size_t scanned = 0;  // bytes after `blank` known to hold no end of the head
};

// Scans `in` for the next head. `from` is what an earlier scan of the same input had already
// passed over, so that a head arriving in small pieces is not scanned again from its start.
HeadScan ScanHead(std::string_view in, size_t from);

// How the connection ends after a refusal.
enum class RefusalClose {
  kAtOnce,      // nothing more is read
  kGracefully,  // what the client still sends is read away for a moment first
};

// A request that is answered with an error instead of reaching the handler; the connection
// closes after the reply.
struct Refusal {
  int status = 400;
  std::string text;  // the reason phrase or message the reply carries
  RefusalClose close = RefusalClose::kGracefully;
};

// A head that may go to the handler.
struct ParsedHead {
  Request request;              // all but the body, the cancellation and the remote address
  bool expectContinue = false;  // the client waits for "100 Continue" before sending the body
  bool keepAlive = false;       // the request allows the connection to stay open
};

// Parses `head` (one head as ScanHead framed it, without the empty lines before it) into
// `parser`, which then holds the framing of the body, and checks what the head says.
std::expected<ParsedHead, Refusal> ParseHead(std::string_view head, RequestParser& parser);

// Feeds `bytes` to the parser (head or body); the bytes it used.
size_t FeedParser(RequestParser& parser, std::string_view bytes, boost::beast::error_code& ec);

}  // namespace http
