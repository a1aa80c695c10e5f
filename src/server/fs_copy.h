#pragma once

// /api/fs/copy: copies a file, or with "recursive" a folder tree, to any file system.

#include "http/handler.h"

namespace server {

// The endpoint: POST {"from", "to", "recursive", "noReplace"}, replies {"bytes", "from", "to"}
// and, for a tree holding objects that are not copied, "skipped".
http::Handler FSCopyEndpoint();

}  // namespace server
