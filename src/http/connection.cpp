// The connection loop: Beast's parser reads requests from a blocking socket, one thread per
// connection; replies are written with send(2) and sendfile(2) directly.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "http/date.h"
#include "http/request_parser.h"
#include "http/server.h"
#include "http/sniff.h"

namespace http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr size_t kReadChunk = 64 * 1024;       // one recv(2)
constexpr size_t kBufferedBody = 64 * 1024;    // reply bytes held back to learn the length
constexpr int64_t kDiscardLimit = 256 * 1024;  // unread request body skipped to keep alive
constexpr size_t kSmallFile = 16 * 1024;       // files up to this size are copied, not sendfile'd
constexpr auto kLingerTime = std::chrono::seconds(1);

const char* statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// The Date header's value, made once a second per thread.
const std::string& currentDate() {
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now != last) {
    last = now;
    text = HttpDate(now);
  }
  return text;
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// Writes all of `data`; false once the peer is gone.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool sendFileAll(int sock, int fd, int64_t offset, int64_t length) {
  off_t off = offset;
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, 1 << 30));
    ssize_t n = ::sendfile(sock, fd, &off, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // the file shrank under us
    length -= n;
  }
  return true;
}

// Unconsumed bytes read from the socket, kept contiguous for the parser.
class InputBuffer {
 public:
  std::string_view data() const { return {buf_.get() + start_, end_ - start_}; }
  void Consume(size_t n) {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }
  // Reads more from the socket; 0 at end of stream, -1 on error.
  ssize_t Fill(int fd) {
    if (start_ > 0) {
      // Move what is left to the front so that a request keeps growing in one piece.
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (capacity_ - end_ < kReadChunk) {
      size_t capacity = std::max(capacity_ * 2, end_ + kReadChunk);
      auto grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
      buf_ = std::move(grown);
      capacity_ = capacity;
    }
    ssize_t n;
    do {
      n = ::recv(fd, buf_.get() + end_, capacity_ - end_, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) end_ += static_cast<size_t>(n);
    return n;
  }

 private:
  std::unique_ptr<char[]> buf_;  // not zeroed: only bytes the socket wrote are ever read
  size_t capacity_ = 0;
  size_t start_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // one past the last byte read
};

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
      if (!sendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) return fail("connection closed");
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

// Writes one reply: the status line and headers when committed, then the body as identity
// (Content-Length), chunked, or delimited by closing the connection.
class ConnectionWriter : public ResponseWriter {
 public:
  ConnectionWriter(int fd, bool head, int versionMinor, bool keepAlive)
      : fd_(fd), head_(head), versionMinor_(versionMinor), keepAlive_(keepAlive) {}

  Headers& header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) {
      base::Logf("http: invalid WriteHeader code %d", status);
      status = 500;
    }
    if (status == 101) {
      // The connection never changes protocol here: a client told it had would wait forever.
      base::Log("http: invalid WriteHeader code 101: no protocol switch is possible");
      status = 500;
    }
    if (status < 200) {
      // An informational reply goes out at once (never to an HTTP/1.0 client, which does not
      // know them); the final status is still to come.
      if (versionMinor_ == 0) return;
      std::string line =
          "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) + "\r\n\r\n";
      if (!sendAll(fd_, line)) fail();
      return;
    }
    status_ = status;
  }

  bool Write(std::string_view bytes) override {
    if (status_ == 0) WriteHeader(200);
    if (!bodyAllowed(status_) || failed_) return !failed_;
    if (!committed_) {
      pending_.append(bytes);
      if (pending_.size() > kBufferedBody) return commit(/*final=*/false);
      return true;
    }
    return writeBody(bytes);
  }

  bool WriteFile(int fd, int64_t offset, int64_t length) override {
    if (status_ == 0) WriteHeader(200);
    if (!bodyAllowed(status_) || failed_) return !failed_;
    if (length > 0 && length <= static_cast<int64_t>(kSmallFile) && !head_) {
      // A small file costs less copied behind the headers than sent with its own syscall.
      std::string bytes(static_cast<size_t>(length), '\0');
      ssize_t n = ::pread(fd, bytes.data(), bytes.size(), offset);
      if (n == length) return Write(bytes);
    }
    if (!committed_ && !commit(/*final=*/false)) return false;
    if (head_ || length <= 0) return true;
    int64_t n = allowed(length);
    written_ += n;
    if (n < length) {
      if (n > 0) sendFileAll(fd_, fd, offset, n) || fail();
      return false;
    }
    if (chunked_) {
      char size[32];
      snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(length));
      if (!sendAll(fd_, size)) return fail();
    }
    if (!sendFileAll(fd_, fd, offset, length)) return fail();
    if (chunked_ && !sendAll(fd_, "\r\n")) return fail();
    return true;
  }

  bool Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (!committed_) return commit(/*final=*/false);
    return !failed_;
  }

  bool headerSent() const override { return status_ != 0; }
  int status() const override { return status_; }

  // Completes the reply once the handler has returned. False when the connection must close.
  bool Finish() {
    if (status_ == 0) WriteHeader(200);
    if (!committed_) commit(/*final=*/true);
    if (chunked_ && !failed_ && !head_) {
      if (!sendAll(fd_, "0\r\n\r\n")) fail();
    }
    // A body shorter or longer than declared leaves the client out of step: close.
    if (!head_ && declared_ >= 0 && (written_ != declared_ || overlong_)) keepAlive_ = false;
    return !failed_ && keepAlive_ && !closeDelimited_;
  }

  // Asks for the connection to close after this reply.
  void CloseAfterReply() { keepAlive_ = false; }
  bool failed() const { return failed_; }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }

  // How many of `length` bytes the declared Content-Length still allows; marks the reply as
  // overlong when it is less.
  int64_t allowed(int64_t length) {
    if (declared_ < 0) return length;
    int64_t left = declared_ - written_;
    if (length > left) overlong_ = true;
    return std::min(length, left);
  }

  bool writeBody(std::string_view bytes) {
    if (head_ || bytes.empty()) return !failed_;
    size_t n = static_cast<size_t>(allowed(static_cast<int64_t>(bytes.size())));
    bool whole = n == bytes.size();
    bytes = bytes.substr(0, n);
    written_ += static_cast<int64_t>(n);
    if (bytes.empty()) return false;
    if (!whole) {
      sendAll(fd_, bytes) || fail();
      return false;
    }
    if (chunked_) {
      char size[32];
      snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      std::string chunk = size;
      chunk.append(bytes);
      chunk += "\r\n";
      return sendAll(fd_, chunk) || fail();
    }
    return sendAll(fd_, bytes) || fail();
  }

  // Sends the status line and headers, with `pending_` after them. With `final` the whole body
  // is known, so its length is declared.
  bool commit(bool final) {
    committed_ = true;
    bool hasBody = bodyAllowed(status_);
    if (hasBody && !headers_.Has("Content-Type") && !pending_.empty() &&
        !headers_.Has("Transfer-Encoding")) {
      headers_.Set("Content-Type", SniffContentType(std::string_view(pending_).substr(0, 512)));
    }
    if (headers_.Get("Connection") == "close") keepAlive_ = false;
    // The framing is this writer's business: a handler's Transfer-Encoding is dropped, and a
    // Content-Length that is not one plain number is too.
    headers_.Del("Transfer-Encoding");
    if (std::vector<std::string_view> lengths = headers_.Values("Content-Length");
        !lengths.empty()) {
      std::string_view text = lengths[0];
      int64_t value = 0;
      bool valid = lengths.size() == 1 && !text.empty() && text.size() < 19;
      for (char c : text) {
        valid = valid && c >= '0' && c <= '9';
        value = value * 10 + (c - '0');
      }
      if (valid && hasBody) {
        declared_ = value;
      } else {
        headers_.Del("Content-Length");
      }
    }
    bool declared = headers_.Has("Content-Length");
    if (hasBody && !declared) {
      if (final) {
        if (!(head_ && pending_.empty()))
          headers_.Set("Content-Length", std::to_string(pending_.size()));
      } else if (versionMinor_ >= 1) {
        chunked_ = true;
        headers_.Set("Transfer-Encoding", "chunked");
      } else {
        closeDelimited_ = true;
        keepAlive_ = false;
      }
    }
    if (!hasBody) headers_.Del("Transfer-Encoding");
    if (!headers_.Has("Date")) headers_.Add("Date", currentDate());
    if (!keepAlive_) {
      headers_.Set("Connection", "close");
    } else if (versionMinor_ == 0) {
      headers_.Set("Connection", "keep-alive");
    }

    std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + statusText(status_) + "\r\n";
    for (const auto& [name, value] : headers_.fields()) {
      out += name;
      out += ": ";
      size_t at = out.size();
      out += value;
      // A header value never carries a line break onto the wire.
      for (size_t i = out.find_first_of("\r\n", at); i != std::string::npos;
           i = out.find_first_of("\r\n", i)) {
        out[i] = ' ';
      }
      out += "\r\n";
    }
    out += "\r\n";
    std::string body = std::move(pending_);
    pending_.clear();
    if (!head_ && hasBody) {
      body.resize(static_cast<size_t>(allowed(static_cast<int64_t>(body.size()))));
      written_ += static_cast<int64_t>(body.size());
    }
    if (!hasBody || head_) return sendAll(fd_, out) || fail();
    if (chunked_ && !body.empty()) {
      char size[32];
      snprintf(size, sizeof size, "%zx\r\n", body.size());
      out += size;
      out += body;
      out += "\r\n";
    } else {
      out += body;
    }
    return sendAll(fd_, out) || fail();
  }

  int fd_;
  bool head_;
  int versionMinor_;
  bool keepAlive_;
  Headers headers_;
  int status_ = 0;
  std::string pending_;
  bool committed_ = false;
  bool chunked_ = false;
  bool closeDelimited_ = false;
  bool failed_ = false;
  int64_t declared_ = -1;  // the Content-Length the reply carries; -1 when it has none
  int64_t written_ = 0;    // body bytes sent so far
  bool overlong_ = false;  // the handler wrote more than it declared
};

// Replies to a request that could not be parsed, then the connection is closed.
void sendParseError(int fd, int status, std::string_view text) {
  std::string body = std::to_string(status) + " " + std::string(text);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  sendAll(fd, out);
}

// Closes without losing the reply: a close with unread input would reset the connection, so
// the write side is shut first and what the peer still sends is read away for a short while.
void closeGracefully(base::UniqueFd fd) {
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

// Spaces out the retries of a failing accept and the log lines about them: the wait doubles
// from kFirst up to a second while the failures go on, and a line is logged at most once a
// second, counting the failures since the line before.
class RetryPacer {
 public:
  // Notes a failure described by `what`, logs when a second has passed since the last line,
  // and waits before the caller tries again.
  void Failed(const std::string& what) {
    ++unlogged_;
    auto now = std::chrono::steady_clock::now();
    if (now - lastLog_ >= std::chrono::seconds(1)) {
      base::Logf("%s; retrying (%d %s since the last report)", what.c_str(), unlogged_,
                 unlogged_ == 1 ? "failure" : "failures");
      lastLog_ = now;
      unlogged_ = 0;
    }
    std::this_thread::sleep_for(wait_);
    wait_ = std::min<std::chrono::milliseconds>(wait_ * 2, std::chrono::seconds(1));
  }
  // Notes a success: the next failure waits kFirst again.
  void Succeeded() { wait_ = kFirst; }

 private:
  static constexpr std::chrono::milliseconds kFirst{10};
  std::chrono::milliseconds wait_ = kFirst;
  std::chrono::steady_clock::time_point lastLog_{};
  int unlogged_ = 0;
};

enum class Outcome { kKeepAlive, kClose, kCloseGracefully };

// Reads, routes and answers one request. The parser has already read its header.
Outcome serveRequest(int fd, InputBuffer& in, RequestParser& parser, ParsedHead head,
                     const std::string& remoteAddr, const Handler& handler) {
  Request& req = head.request;
  req.remoteAddr = remoteAddr;
  bool expectContinue = head.expectContinue;
  bool keepAlive = head.keepAlive;
  ConnectionWriter w(fd, req.method == "HEAD", req.versionMinor, keepAlive);
  ConnectionBody body(fd, in, parser, expectContinue);
  bool tooLarge = false;
  req.body = Body(&body, [&] {
    tooLarge = true;
    w.CloseAfterReply();
    if (!w.headerSent()) w.header().Set("Connection", "close");
  });
  req.cancel.fd = fd;

  try {
    handler(w, req);
  } catch (const std::exception& e) {
    // A bug in one handler must not end the server.
    base::Logf("http: panic serving %s: %s", remoteAddr.c_str(), e.what());
    if (!w.headerSent()) {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(500);
    }
    w.CloseAfterReply();
  }

  // A body the handler did not read is skipped when it is short, else the connection closes.
  if (!parser.is_done() && !tooLarge && !body.failed()) {
    if (expectContinue && !body.started()) {
      // The client never got a go-ahead, so it will not send the body: close after replying.
      w.CloseAfterReply();
    } else {
      char sink[16 * 1024];
      int64_t skipped = 0;
      while (!parser.is_done() && skipped <= kDiscardLimit) {
        auto n = body.Read(sink);
        if (!n || *n == 0) break;
        skipped += static_cast<int64_t>(*n);
      }
      if (!parser.is_done()) w.CloseAfterReply();
    }
  }
  // A body that could not be read leaves the rest of the input unframed: the reply says so.
  if (body.failed()) w.CloseAfterReply();
  bool keep = w.Finish();
  if (tooLarge || !parser.is_done())
    return w.failed() ? Outcome::kClose : Outcome::kCloseGracefully;
  return keep ? Outcome::kKeepAlive : Outcome::kCloseGracefully;
}

std::atomic<int> activeConnections{0};

// Called as a connection's thread ends. The deeper part of this thread's stack, touched by the
// handlers, is given back now, since the thread library keeps finished threads' stacks for
// reuse. When this was the last connection, free heap pages go back to the system too, so an
// idle server stays small after a burst of work.
void releaseIdleMemory() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* base = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &base, &size) == 0) {
      char here;
      uintptr_t low = reinterpret_cast<uintptr_t>(base);
      uintptr_t unused = (reinterpret_cast<uintptr_t>(&here) - 16 * 1024) & ~uintptr_t{4095};
      if (unused > low) madvise(base, unused - low, MADV_DONTNEED);
    }
    pthread_attr_destroy(&attr);
  }
  if (activeConnections.fetch_sub(1) == 1) malloc_trim(0);
}

std::string formatAddr(const sockaddr_in& addr) {
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace

void ServeConnection(base::UniqueFd fd, std::string remoteAddr, const Handler& handler,
                     const ConnectionOptions& options) {
  InputBuffer in;
  for (;;) {
    RequestParser parser;
    PrepareParser(parser);
    // The head's time runs from its first byte: an idle kept-alive connection waits freely.
    std::optional<std::chrono::steady_clock::time_point> headDeadline;
    // Read until the request line and header fields are complete.
    HeadScan scan;
    size_t blankBytes = 0;  // empty lines skipped before this request
    for (;;) {
      // Blank lines before the request line count as part of its head's time.
      if (!headDeadline && !in.data().empty()) {
        headDeadline = std::chrono::steady_clock::now() + options.headDeadline;
      }
      scan = ScanHead(in.data(), scan.scanned);
      in.Consume(scan.blank);
      blankBytes += scan.blank;
      if (scan.length > 0) break;
      if (blankBytes > kHeaderLimit) {
        sendParseError(fd.get(), 400, "Bad Request");
        closeGracefully(std::move(fd));
        return;
      }
      if (in.data().size() >= kHeaderLimit) {
        sendParseError(fd.get(), 431, "Request Header Fields Too Large");
        closeGracefully(std::move(fd));
        return;
      }
      if (headDeadline && !waitReadable(fd.get(), *headDeadline)) {
        sendParseError(fd.get(), 408, "Request Timeout");
        closeGracefully(std::move(fd));
        return;
      }
      ssize_t n = in.Fill(fd.get());
      if (n <= 0) {
        // The client closed between requests, or in the middle of one (half an empty line
        // counts as nothing).
        if (!in.data().empty() && in.data() != "\r") sendParseError(fd.get(), 400, "Bad Request");
        return;
      }
    }
    auto head = ParseHead(in.data().substr(0, scan.length), parser);
    in.Consume(scan.length);
    if (!head) {
      sendParseError(fd.get(), head.error().status, head.error().text);
      if (head.error().close == RefusalClose::kGracefully) closeGracefully(std::move(fd));
      return;
    }
    switch (serveRequest(fd.get(), in, parser, std::move(*head), remoteAddr, handler)) {
      case Outcome::kKeepAlive:
        continue;
      case Outcome::kClose:
        return;
      case Outcome::kCloseGracefully:
        closeGracefully(std::move(fd));
        return;
    }
  }
}

std::expected<void, std::string> Serve(base::UniqueFd listener, Handler handler) {
  std::signal(SIGPIPE, SIG_IGN);
  // One thread per connection would otherwise get up to eight heaps per core, each keeping
  // its free memory.
  mallopt(M_ARENA_MAX, 2);
  auto shared = std::make_shared<const Handler>(std::move(handler));
  RetryPacer acceptPacer;
  RetryPacer threadPacer;
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors for now: wait for connections to end.
        acceptPacer.Failed("http: Accept error: " + base::ErrnoText(err));
        continue;
      }
      return std::unexpected("accept: " + base::ErrnoText(err));
    }
    acceptPacer.Succeeded();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    activeConnections.fetch_add(1);
    try {
      std::thread([fd, peer, shared] {
        std::string addr = formatAddr(peer);
        try {
          ServeConnection(base::UniqueFd(fd), addr, *shared);
        } catch (const std::exception& e) {
          // Whatever escapes ends this connection only; its descriptor closed on the way out.
          base::Logf("http: panic serving %s: %s", addr.c_str(), e.what());
        }
        releaseIdleMemory();
      }).detach();
    } catch (const std::exception& e) {  // std::system_error, or std::bad_alloc for its state
      // Out of threads or memory for now: this connection is dropped, the others go on, and
      // the next one waits a little for some to end.
      activeConnections.fetch_sub(1);
      ::close(fd);
      threadPacer.Failed(std::string("http: cannot serve connection: ") + e.what());
      continue;
    }
    threadPacer.Succeeded();
  }
}

}  // namespace http
