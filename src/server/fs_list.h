#pragma once

// /api/fs/list: the entries of a directory anywhere the server's user may look.

#include "server/endpoint.h"

namespace server {

// Lists the directory the query's "path" names (relative to the server's working directory;
// empty: `root`), directories first, with the directory's absolute path.
ApiResult FSList(const std::string& root, const http::Request& r);

}  // namespace server
