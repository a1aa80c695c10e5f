#pragma once

// /api/fs/read: the content of a file anywhere the server's user may read, with the
// conditional and range requests of a static file.

#include "http/handler.h"

namespace server {

// Sends the file the query's "path" names as application/octet-stream, offered under its own
// name when saved.
void FSRead(http::ResponseWriter& w, const http::Request& r);

}  // namespace server
