#pragma once

// /api/fs/write: writes or appends a file from a JSON body read whole (at most 64 MiB). Large
// files go up as bytes on /api/fs/upload instead.

#include "http/handler.h"

namespace server {

// The endpoint: POST {"path", "content", "encoding", "append", "mkdirs"}, replies
// {"bytes", "path"}.
http::Handler FSWriteEndpoint();

}  // namespace server
