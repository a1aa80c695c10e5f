#pragma once

// /api/fs/write: writes or appends a file from the POST body (the work itself is in
// fs_write.h, apart from HTTP).

#include "http/handler.h"

namespace server {

// The endpoint: POST {"path", "content", "encoding", "append", "mkdirs"}, replies
// {"bytes", "path"}.
http::Handler FSWriteEndpoint();

}  // namespace server
