#pragma once

// /api/fs/delete: removes a file, an empty directory, or with "recursive" a whole tree.

#include "http/handler.h"

namespace server {

// The endpoint: POST {"path", "recursive"}, replies {"deleted": true, "path"}.
http::Handler FSDeleteEndpoint();

}  // namespace server
