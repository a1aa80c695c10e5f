// The requests of one connection: Beast's parser reads them from a blocking socket, one after
// another; replies are written with send(2) and sendfile(2) directly.

#include "http/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/log.h"
#include "base/shutdown.h"
#include "http/connection_table.h"
#include "http/connection_writer.h"
#include "http/request_parser.h"
#include "http/socket_io.h"

namespace http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr int64_t kDiscardLimit = 256 * 1024;  // unread request body skipped to keep alive
constexpr auto kLingerTime = std::chrono::seconds(1);

// Feeds the body of the current request from the connection through Beast's parser.
class ConnectionBody : public BodySource {
 public:
  ConnectionBody(int fd, InputBuffer& in, RequestParser& parser, bool expectContinue)
      : fd_(fd), in_(in), parser_(parser), expectContinue_(expectContinue) {}

  std::expected<size_t, std::string> Read(std::span<char> buf) override {
    if (failed_) return std::unexpected(error_);
    if (parser_.is_done()) return 0;
    started_ = true;
    if (expectContinue_) {
      expectContinue_ = false;
      if (!SendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) return fail("connection closed");
    }
    for (;;) {
      parser_.get().body().data = buf.data();
      parser_.get().body().size = buf.size();
      beast::error_code ec;
      std::string_view avail = in_.data();
      size_t used = 0;
      if (!avail.empty()) used = FeedParser(parser_, avail, ec);
      in_.Consume(used);
      size_t got = buf.size() - parser_.get().body().size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (got > 0) return got;
      if (parser_.is_done()) return 0;
      if (ec && ec != bhttp::error::need_more) return fail(ec.message());
      if (!avail.empty() && used > 0) continue;
      // The parser waits for a whole chunk-size line or trailer section before taking any of
      // it; one that never ends must not grow the buffer without bound.
      if (in_.data().size() >= kHeaderLimit) return fail("chunk header or trailer too large");
      ssize_t n = in_.Fill(fd_);
      if (n == 0) {
        parser_.put_eof(ec);
        return fail("unexpected EOF");
      }
      if (n < 0) return fail(base::ErrnoText(errno));
    }
  }

  bool failed() const { return failed_; }
  // Whether the handler asked for body bytes at all.
  bool started() const { return started_; }

 private:
  std::unexpected<std::string> fail(std::string text) {
    failed_ = true;
    error_ = std::move(text);
    return std::unexpected(error_);
  }

  int fd_;
  InputBuffer& in_;
  RequestParser& parser_;
  bool expectContinue_;
  bool started_ = false;
  bool failed_ = false;
  std::string error_;
};

// Closes without losing the reply: a close with unread input would reset the connection, so
// the write side is shut first and what the peer still sends is read away for a short while.
void closeGracefully(const base::UniqueFd& fd) {
  ::shutdown(fd.get(), SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  char sink[16 * 1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd.get(), sink, sizeof sink, 0);
    if (n <= 0) break;
  }
}

// Waits until `fd` has input (or its peer has gone) or `deadline` passes; false at the deadline.
bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the read that follows reports it
  }
}

// How reading a request head ended.
struct HeadRead {
  enum End {
    kComplete,  // the input starts with a head of `length` bytes
    kRefused,   // the head was refused and the refusal sent: close gracefully
    kPeerGone,  // the client closed its side (or the read failed): close at once
  } end = kComplete;
  size_t length = 0;
};

// Reads until the input starts with a complete head, skipping the empty lines before it. The
// first byte must come by `firstByteBy`, else the connection closes without a word; the head's
// own time runs from its first byte.
HeadRead readHead(int fd, InputBuffer& in, ConnectionEntry& entry,
                  std::chrono::steady_clock::time_point firstByteBy,
                  std::chrono::milliseconds headTime, HeadBudget& budget) {
  std::optional<std::chrono::steady_clock::time_point> headDeadline;
  // What this head holds of the budget, given back however the head ends.
  size_t charged = 0;
  struct Refund {
    HeadBudget& budget;
    size_t& charged;
    ~Refund() { budget.Give(charged); }
  } refund{budget, charged};
  HeadScan scan;
  size_t blankBytes = 0;  // empty lines skipped before this request
  auto refuse = [fd](int status, std::string_view text) {
    SendRefusal(fd, status, text);
    return HeadRead{.end = HeadRead::kRefused};
  };
  for (;;) {
    // Blank lines before the request line count as part of its head's time.
    if (!headDeadline && !in.data().empty()) {
      headDeadline = std::chrono::steady_clock::now() + headTime;
      if (!entry.Enter(ConnectionState::kReadingHead)) return {.end = HeadRead::kPeerGone};
    }
    scan = ScanHead(in.data(), scan.scanned);
    in.Consume(scan.blank);
    blankBytes += scan.blank;
    if (scan.length > 0) return {.end = HeadRead::kComplete, .length = scan.length};
    if (blankBytes > kHeaderLimit) return refuse(400, "Bad Request");
    if (in.data().size() >= kHeaderLimit) return refuse(431, "Request Header Fields Too Large");
    // What waits for the rest of its head holds its share of the budget, bytes the event loop
    // read before the connection came here included.
    if (size_t held = in.data().size(); held > charged) {
      if (!budget.Take(held - charged)) return refuse(503, "Service Unavailable");
      charged = held;
    }
    if (headDeadline && !waitReadable(fd, *headDeadline)) return refuse(408, "Request Timeout");
    if (!headDeadline && !waitReadable(fd, firstByteBy)) return {.end = HeadRead::kPeerGone};
    ssize_t n = in.Fill(fd);
    if (n <= 0) {
      // The client closed between requests, or in the middle of one (half an empty line
      // counts as nothing).
      if (!in.data().empty() && in.data() != "\r") SendRefusal(fd, 400, "Bad Request");
      return {.end = HeadRead::kPeerGone};
    }
  }
}

// Calls the handler. A bug in one handler must not end the server: what it throws becomes a
// 500 when no status was sent yet, and the connection closes after the reply.
void callHandler(const Handler& handler, ConnectionWriter& w, const Request& req) {
  try {
    handler(w, req);
  } catch (const std::exception& e) {
    base::Logf("http: panic serving %s: %s", req.remoteAddr.c_str(), e.what());
    if (!w.headerSent()) {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(500);
    }
    w.CloseAfterReply();
  }
}

// Reads away a body the handler left unread when it is short, so that the connection can stay
// open; a longer one, or one the client was never told to send, closes it after the reply.
void skipUnreadBody(const RequestParser& parser, ConnectionBody& body, bool expectContinue,
                    ConnectionWriter& w) {
  if (expectContinue && !body.started()) {
    // The client never got a go-ahead, so it will not send the body: close after replying.
    w.CloseAfterReply();
    return;
  }
  char sink[16 * 1024];
  int64_t skipped = 0;
  while (!parser.is_done() && skipped <= kDiscardLimit) {
    auto n = body.Read(sink);
    if (!n || *n == 0) break;
    skipped += static_cast<int64_t>(*n);
  }
  if (!parser.is_done()) w.CloseAfterReply();
}

// What the handler logs names the request; never its query, which may hold the token.
std::string logLabel(const Request& req) {
  const size_t colon = req.remoteAddr.rfind(':');
  std::string_view port = req.remoteAddr;
  if (colon != std::string::npos) port.remove_prefix(colon + 1);
  constexpr std::string_view kPort = ", client port ";
  std::string label;
  label.reserve(req.method.size() + 1 + req.rawPath.size() + kPort.size() + port.size());
  label.append(req.method).append(" ").append(req.rawPath).append(kPort).append(port);
  return label;
}

enum class Outcome { kKeepAlive, kClose, kCloseGracefully };

// Answers one request whose head `parser` has read, and says how the connection goes on.
Outcome serveRequest(int fd, InputBuffer& in, RequestParser& parser, ParsedHead& head,
                     const std::string& remoteAddr, const Handler& handler) {
  Request& req = head.request;
  req.remoteAddr = remoteAddr;
  const base::LogScope logScope(logLabel(req));
  // A server that is ending answers what it has begun and closes.
  ConnectionWriter w(fd, req.method == "HEAD", req.versionMinor,
                     head.keepAlive && !base::ShuttingDown());
  ConnectionBody body(fd, in, parser, head.expectContinue);
  bool tooLarge = false;
  req.body = Body(&body, [&] {
    tooLarge = true;
    w.CloseAfterReply();
    if (!w.headerSent()) w.header().Set("Connection", "close");
  });
  req.cancel = base::Cancellation::FromSocket(fd);

  callHandler(handler, w, req);
  if (!parser.is_done() && !tooLarge && !body.failed()) {
    skipUnreadBody(parser, body, head.expectContinue, w);
  }
  // A body that could not be read leaves the rest of the input unframed: the reply says so.
  if (body.failed()) w.CloseAfterReply();
  bool keep = w.Finish();
  if (tooLarge || !parser.is_done())
    return w.failed() ? Outcome::kClose : Outcome::kCloseGracefully;
  return keep ? Outcome::kKeepAlive : Outcome::kCloseGracefully;
}

}  // namespace

void ServeConnection(base::UniqueFd fd, std::string remoteAddr, const Handler& handler,
                     const ConnectionOptions& options, ConnectionCarry carry) {
  // Destroyed before `fd` is closed, so that the table never touches a reused descriptor.
  ConnectionEntry entry(ConnectionTable::Get(), fd.get());
  // A write that makes no progress for this long fails (EAGAIN), which ends the reply.
  timeval sendLimit{
      .tv_sec = static_cast<time_t>(options.writeTimeout.count() / 1000),
      .tv_usec = static_cast<suseconds_t>(options.writeTimeout.count() % 1000 * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  HeadBudget& budget = options.headBudget ? *options.headBudget : HeadBudget::Get();
  InputBuffer in = std::move(carry.input);
  // The first request's first byte is due within the head deadline of the accept; a later
  // one's within the idle limit of the reply before it.
  auto firstByteBy = std::chrono::steady_clock::now() +
                     (carry.afterReply ? options.idleTimeout : options.headDeadline);
  if (!carry.output.empty() && !SendAll(fd.get(), carry.output)) return;
  carry.output = std::string();
  if (carry.closeAfterOutput) {
    closeGracefully(fd);
    return;
  }
  for (;;) {
    if (!entry.Enter(ConnectionState::kIdle)) return;
    RequestParser parser;
    PrepareParser(parser);
    HeadRead read = readHead(fd.get(), in, entry, firstByteBy, options.headDeadline, budget);
    if (read.end == HeadRead::kPeerGone) return;
    if (read.end == HeadRead::kRefused) {
      closeGracefully(fd);
      return;
    }
    auto head = ParseHead(in.data().substr(0, read.length), parser);
    in.Consume(read.length);
    if (!head) {
      SendRefusal(fd.get(), head.error().status, head.error().text);
      if (head.error().close == RefusalClose::kGracefully) closeGracefully(fd);
      return;
    }
    if (!entry.Enter(ConnectionState::kHandling)) return;
    head->request.showedToken = [&entry] { entry.ShowedToken(); };
    switch (serveRequest(fd.get(), in, parser, *head, remoteAddr, handler)) {
      case Outcome::kKeepAlive:
        firstByteBy = std::chrono::steady_clock::now() + options.idleTimeout;
        continue;
      case Outcome::kClose:
        return;
      case Outcome::kCloseGracefully:
        closeGracefully(fd);
        return;
    }
  }
}

QuickAnswer AnswerQuickly(int fd, std::string_view input, const std::string& remoteAddr,
                          const Handler& handler, const QuickTest& quick, ConnectionEntry& entry) {
  HeadScan scan = ScanHead(input, 0);
  // Empty lines before the request line and a head still arriving take the thread's way, with
  // its deadlines and limits.
  if (scan.blank != 0 || scan.length == 0) return {};
  RequestParser parser;
  PrepareParser(parser);
  auto head = ParseHead(input.substr(0, scan.length), parser);
  // A head that is refused is refused there too; a body is read there.
  if (!head || head->expectContinue || !parser.is_done()) return {};
  Request& req = head->request;
  if ((req.method != "GET" && req.method != "HEAD") || !quick(req)) return {};
  if (!entry.Enter(ConnectionState::kHandling)) return {.kind = QuickAnswer::kClose};
  QuickAnswer answer{.kind = QuickAnswer::kAnswered, .consumed = scan.length};
  req.remoteAddr = remoteAddr;
  const base::LogScope logScope(logLabel(req));
  ConnectionWriter w(fd, req.method == "HEAD", req.versionMinor,
                     head->keepAlive && !base::ShuttingDown());
  w.CaptureInto(&answer.reply);
  req.cancel = base::Cancellation::FromSocket(fd);
  req.showedToken = [&entry] { entry.ShowedToken(); };
  bool leave = false;
  req.leaveLoop = [&leave] { leave = true; };
  callHandler(handler, w, req);
  // What the handler set on the reply before it left is thrown away with it.
  if (leave) return {};
  answer.keepAlive = w.Finish();
  // A reply that outgrew what a capture may hold ends the connection, as a failed write does.
  if (w.failed()) return {.kind = QuickAnswer::kClose};
  return answer;
}

}  // namespace http
