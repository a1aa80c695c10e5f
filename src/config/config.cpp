#include "config/config.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "base/fd.h"
#include "base/file_replacement.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/path.h"

namespace config {
namespace {

constexpr std::string_view kFolderName = "quovenkHost";
constexpr std::string_view kFileName = "config.json";

// Creates `path` and any missing folders above it with `mode`; an existing folder is fine.
std::expected<void, base::Error> mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(base::Error::FromErrno("mkdir", path, ENOTDIR));
  }
  std::string parent = base::DirName(path);
  if (parent != path) {
    if (auto made = mkdirAll(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have created it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(base::Error::FromErrno("mkdir", path, err));
  }
  return {};
}

std::expected<std::string, base::Error> settingsFile() {
  auto dir = Dir();
  if (!dir) return std::unexpected(dir.error());
  return base::JoinPath(*dir, kFileName);
}

}  // namespace

std::expected<std::string, base::Error> Dir() {
  std::string configHome;
  const char* xdg = ::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') {
      return std::unexpected(base::Error::Message("path in $XDG_CONFIG_HOME is relative"));
    }
    configHome = xdg;
  } else {
    const char* home = ::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      return std::unexpected(
          base::Error::Message("neither $XDG_CONFIG_HOME nor $HOME are defined"));
    }
    configHome = std::string(home) + "/.config";
  }
  std::string dir = base::JoinPath(configHome, kFolderName);
  if (auto made = mkdirAll(dir, 0755); !made) return std::unexpected(made.error());
  return dir;
}

std::expected<std::string, base::Error> Load() {
  auto path = settingsFile();
  if (!path) return std::unexpected(path.error());

  base::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return "";
    return std::unexpected(base::Error::FromErrno("open", *path, errno));
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Error::FromErrno("read", *path, errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }

  Config cfg;
  const base::json::Field fields[] = {{"quovenkDir", &cfg.QuovenkDir}};
  if (auto decoded = base::json::DecodeWhole(content, fields); !decoded) {
    return std::unexpected(base::Error::Message(decoded.error()));
  }
  return cfg.QuovenkDir;
}

std::expected<void, base::Error> Save(const std::string& folder) {
  auto path = settingsFile();
  if (!path) return std::unexpected(path.error());

  Config cfg{.QuovenkDir = folder};
  std::string bytes = "{\n  \"quovenkDir\": ";
  base::json::AppendString(bytes, cfg.QuovenkDir);
  bytes += "\n}";

  // Replaced through a temporary file, flushed before it takes the old one's place: a full
  // disk or a crash on the way leaves the saved folder as it was. An existing file keeps its
  // mode.
  return base::ReplaceFile(*path, bytes, {.createMode = 0644, .sync = true});
}

}  // namespace config
