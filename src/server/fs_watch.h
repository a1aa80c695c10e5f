#pragma once

// /api/fs/watch: the changes in a folder (and, asked for, every folder below it), streamed as
// lines of JSON until the client goes away or the folder does.

#include <string>

#include "http/handler.h"
#include "server/watch_registry.h"

namespace server {

// Answers GET /api/fs/watch?path=P[&recursive=true] with {"watching": P} once the watch is in
// place, then a line per change. Watches come from `registry`; without a path, the folder
// `root` is watched.
http::Handler FSWatchEndpoint(WatchRegistry& registry, std::string root);

}  // namespace server
