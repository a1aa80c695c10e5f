#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "http/response_writer.h"

namespace http {

// Writes one reply on a connection's socket: the status line and headers when committed, then
// the body as identity (Content-Length), chunked, or delimited by closing the connection. The
// framing is its own business: what a handler says about it is checked, never trusted.
class ConnectionWriter : public ResponseWriter {
 public:
  // `fd` is the socket, not owned; `head` leaves the body out (a HEAD request); `versionMinor`
  // is the request's HTTP/1.x minor version; `keepAlive` whether the request allows the
  // connection to stay open.
  ConnectionWriter(int fd, bool head, int versionMinor, bool keepAlive)
      : fd_(fd), head_(head), versionMinor_(versionMinor), keepAlive_(keepAlive) {
    headers_.Reserve(12);  // what a file reply carries, so the fields are not moved as it grows
  }

  Headers& header() override { return headers_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view bytes) override;
  bool WriteFile(int fd, int64_t offset, int64_t length) override;
  bool Flush() override;
  bool headerSent() const override { return status_ != 0; }
  int status() const override { return status_; }

  // Completes the reply once the handler has returned. False when the connection must close.
  bool Finish();
  // Asks for the connection to close after this reply.
  void CloseAfterReply() { keepAlive_ = false; }
  // Whether writing to the socket failed.
  bool failed() const { return failed_; }
  // Appends what would go to the socket to `out` instead, to be sent by the caller (a reply
  // answered on the event loop, whose socket must never hold it up).
  void CaptureInto(std::string* out) { capture_ = out; }

 private:
  // Marks the reply failed; false, for the callers to return.
  bool fail();
  // Sends bytes, or a part of an open file, to the socket (or the capture); false on failure.
  bool send(std::string_view bytes);
  // The same for bytes the writer owns, which a capture takes without a copy.
  bool sendOwned(std::string&& bytes);
  bool sendFile(int fd, int64_t offset, int64_t length);
  // How many of `length` bytes the declared Content-Length still allows; marks the reply as
  // overlong when it is less.
  int64_t allowed(int64_t length);
  // Sends body bytes after the header, framed as the header said.
  bool writeBody(std::string_view bytes);
  // Sends a part of an open file after the header, framed as the header said.
  bool sendFileBody(int fd, int64_t offset, int64_t length);
  // Sends the status line and headers, with the bytes held back after them. With `final` the
  // whole body is known, so its length is declared.
  bool commit(bool final);
  // Gives a body without a Content-Type one sniffed from its first bytes.
  void sniffContentType();
  // Settles how the body is delimited: a valid declared length, a length counted from the
  // whole body, chunks, or the end of the connection.
  void settleFraming(bool final);
  // Sets the Date and Connection headers.
  void settleConnectionHeaders();
  // The status line and header block, ending in the empty line, with room reserved for
  // `bodyBytes` more.
  std::string headBlock(size_t bodyBytes) const;

  int fd_;                       // the connection's socket
  bool head_;                    // no body is sent (a HEAD request)
  int versionMinor_;             // the request's HTTP/1.x minor version
  bool keepAlive_;               // the connection may stay open after this reply
  Headers headers_;              // the reply's header fields
  int status_ = 0;               // the final status; 0 until set
  std::string pending_;          // body bytes held back to learn the length
  bool committed_ = false;       // the header has been sent
  bool chunked_ = false;         // the body is sent in chunks
  bool closeDelimited_ = false;  // the body ends where the connection does
  bool failed_ = false;          // a write to the socket failed
  int64_t declared_ = -1;        // the Content-Length the reply carries; -1 when it has none
  int64_t written_ = 0;          // body bytes sent so far
  bool overlong_ = false;        // the handler wrote more than it declared
  std::string* capture_ = nullptr;  // where the reply goes instead of the socket, when set
};

// Replies to a request that is refused before it reaches a handler; the connection closes
// after it.
void SendRefusal(int fd, int status, std::string_view text);

}  // namespace http
