#pragma once

#include <cstdint>
#include <string_view>

#include "http/headers.h"

namespace http {

// How a handler writes its reply. Headers may change until the status is sent; then the body
// follows as bytes or as a range of an open file. A handler that writes nothing gets a 200
// with an empty body; a body without a Content-Type gets one sniffed from its first bytes.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The reply's header fields, changeable until the status is sent.
  virtual Headers& header() = 0;
  // Sends the status (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending a 200 status first if none was sent. False once the client is
  // gone or the write failed.
  virtual bool Write(std::string_view bytes) = 0;
  // Writes `length` bytes of the open file `fd` from `offset` (sendfile where possible).
  virtual bool WriteFile(int fd, int64_t offset, int64_t length) = 0;
  // Pushes buffered bytes to the client now.
  virtual bool Flush() = 0;
  // Whether the status line has been sent (or committed).
  virtual bool headerSent() const = 0;
  // The status sent, or 0 before WriteHeader.
  virtual int status() const = 0;
};


}  // namespace http
