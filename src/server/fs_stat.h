#pragma once

// /api/fs/stat: whether a path exists, and its entry when it does.

#include "server/endpoint.h"

namespace server {

// Describes the object the query's "path" names, not following a final link.
ApiResult FSStat(const http::Request& r);

}  // namespace server
