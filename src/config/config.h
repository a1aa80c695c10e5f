#pragma once

#include <expected>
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

}  // namespace config
