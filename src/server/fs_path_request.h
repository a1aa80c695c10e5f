#pragma once

// The request record of /api/fs/mkdir, /api/fs/delete, /api/fs/rename and /api/fs/copy. Each
// endpoint reads all of its members, so a member of the wrong type refuses the body whichever
// endpoint it went to.

#include <array>
#include <string>

#include "base/json_reader.h"
#include "server/endpoint.h"
#include "server/limits.h"

namespace server {

struct fsPathRequest {
  std::string Path;        // "path": mkdir, delete
  std::string From;        // "from": rename
  std::string To;          // "to": rename
  bool Recursive = false;  // "recursive": delete or copy the whole tree
  bool NoReplace = false;  // "noReplace": rename and copy refuse an existing target

  std::array<base::json::Field, 5> fields() {
    return {{{"path", &Path},
             {"from", &From},
             {"to", &To},
             {"recursive", &Recursive},
             {"noReplace", &NoReplace}}};
  }
};

// How they read their body: a body that cannot be read counts as one without the paths.
constexpr BodyRules pathBody(std::string_view missing) {
  return {.limit = kPathBodyLimit, .unreadable = missing};
}

}  // namespace server
