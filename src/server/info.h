#pragma once

// /api/info: what the page may learn about the server without the token.

#include <string>

#include "base/json_writer.h"

namespace server {

// The reply: home folder, name, process ID, platform, application folder and version.
base::json::Writer Info(const std::string& root, const std::string& version);

}  // namespace server
