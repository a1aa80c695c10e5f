#pragma once

// /api/fs/mkdir: makes a directory and the missing ones above it.

#include "http/handler.h"

namespace server {

// The endpoint: POST {"path"}, replies {"path"}.
http::Handler FSMkdirEndpoint();

}  // namespace server
