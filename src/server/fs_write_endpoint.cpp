#include "server/fs_write_endpoint.h"

#include <algorithm>
#include <cstdint>

#include "server/endpoint.h"
#include "server/fs_write.h"
#include "server/limits.h"

namespace server {
namespace {

ApiResult fsWrite(const http::Request& r) {
  r.body.SetLimit(kWriteBodyLimit);
  // The declared length lets a body read whole land in one buffer.
  int64_t hint = std::min<int64_t>(std::max<int64_t>(r.contentLength, 0), kWriteBodyLimit);
  FileWriteOutcome done = WriteFileFromBody([&](std::span<char> buf) { return r.body.Read(buf); },
                                            static_cast<size_t>(hint));
  if (done.status != 200) return std::unexpected(ApiError{done.status, std::move(done.error)});
  base::json::Writer j;
  j.BeginObject()
      .Key("bytes")
      .Int(static_cast<int64_t>(done.bytes))
      .Key("path")
      .String(done.path)
      .EndObject();
  return j;
}

}  // namespace

http::Handler FSWriteEndpoint() { return JSONEndpoint(Methods::kPost, fsWrite); }

}  // namespace server
