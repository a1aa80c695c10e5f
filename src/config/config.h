#pragma once

#include <expected>
#include <functional>
#include <string>

#include "base/error.h"

namespace config {

// The saved settings, stored as {"quovenkDir": ...} in config.json.
struct Config {
  std::string QuovenkDir;  // the application folder, as it was settled
};

// The settings folder, "quovenkHost" in the user's configuration directory
// ($XDG_CONFIG_HOME, which must be absolute, else $HOME/.config), created with any missing
// parents (mode 0755). Errors: "neither $XDG_CONFIG_HOME nor $HOME are defined", "path in
// $XDG_CONFIG_HOME is relative", or the error of creating it.
std::expected<std::string, base::Error> Dir();

// The saved folder. A missing settings file gives "" and no error; an unreadable or
// malformed one gives the error.
std::expected<std::string, base::Error> Load();

// Writes `folder` to the settings file: three lines, the key indented by two spaces, no final
// newline. The file is replaced whole through a temporary file flushed to disk first, so a
// failure on the way leaves the saved folder as it was; a new file is created 0644, an
// existing one keeps its mode.
std::expected<void, base::Error> Save(const std::string& folder);

// Makes a new access token.
using TokenMaker = std::function<std::expected<std::string, base::Error>()>;

// The access token kept across starts in the file "token" of the settings folder: the token the
// file holds, or, when there is no such file, a new one from `make`, saved there first (mode
// 0600, written whole to a temporary file that takes the name only when no other start got
// there first). The file is opened without following a link and used only when it is a regular
// file owned by this user that group and others can neither read nor write and that holds one
// token; every other case is refused with an error that names the file and what to do.
std::expected<std::string, base::Error> KeptToken(const TokenMaker& make);
// The same for the token file at `path`.
std::expected<std::string, base::Error> KeptTokenAt(const std::string& path,
                                                    const TokenMaker& make);

}  // namespace config
