#pragma once

#include <cstdint>
#include <string_view>

namespace http {

// Writes all of `data` to the socket `fd`; false once the peer is gone. Never raises SIGPIPE.
bool SendAll(int fd, std::string_view data);

// Sends `length` bytes of the open file `fd` from `offset` to the socket `sock` with
// sendfile(2); false once the peer is gone or the file ends early.
bool SendFileAll(int sock, int fd, int64_t offset, int64_t length);

}  // namespace http
