#pragma once

// /api/utilities: the utility scripts the application folder offers its pages.

#include <string>
#include <vector>

#include "server/endpoint.h"

namespace server {

// The utility scripts of the application folder: "js/" + the name of every entry of
// root/js whose name matches "utility-*.js", in the order the directory lists them. A
// missing or unreadable js folder gives an empty list.
std::vector<std::string> utilityScripts(const std::string& root);

// The reply: {"utilities": the scripts of `root`, sorted}.
ApiResult Utilities(const std::string& root);

}  // namespace server
