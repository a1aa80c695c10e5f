#pragma once

// /api/fs/rename: moves a file or directory within its file system.

#include "http/handler.h"

namespace server {

// The endpoint: POST {"from", "to"}, replies {"from", "to"}. An existing directory at "to" is
// never replaced.
http::Handler FSRenameEndpoint();

}  // namespace server
