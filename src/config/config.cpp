#include "config/config.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "base/fd.h"
#include "base/file_replacement.h"
#include "base/fs.h"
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

constexpr std::string_view kTokenFileName = "token";
constexpr size_t kTokenLength = 32;
// What a kept token file may hold at most: the token and a newline, with room to spare.
constexpr size_t kTokenFileLimit = 256;

bool wellFormedToken(std::string_view s) {
  if (s.size() != kTokenLength) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::unexpected<base::Error> refuse(const std::string& path, std::string_view why) {
  return std::unexpected(base::Error::Message(path + " " + std::string(why)));
}

std::string octalMode(mode_t mode) {
  char text[8];
  ::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The token kept at `path`; nullopt when there is no file of that name.
std::expected<std::optional<std::string>, base::Error> readKeptToken(const std::string& path) {
  // O_NONBLOCK: a named pipe put in the file's place must not hold the start-up up.
  base::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    if (err == ENOENT) return std::nullopt;
    if (err == ELOOP) {
      return refuse(path,
                    "is a symbolic link; the token is kept only in a regular file (delete the "
                    "link to make a new token)");
    }
    return std::unexpected(base::Error::FromErrno("open", path, err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(base::Error::FromErrno("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return refuse(path, "is not a regular file (delete it to make a new token)");
  }
  if (st.st_uid != ::geteuid()) {
    return refuse(path, "belongs to user " + std::to_string(st.st_uid) + ", not to user " +
                            std::to_string(::geteuid()) +
                            " who runs the server (delete it to make a new token)");
  }
  if ((st.st_mode & 077) != 0) {
    return refuse(path, "has mode " + octalMode(st.st_mode) +
                            ": group or others may know the token in it (delete the file to "
                            "make a new token; it is created with mode 0600)");
  }
  std::string content;
  char buf[kTokenFileLimit + 1];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Error::FromErrno("read", path, errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > kTokenFileLimit) break;
  }
  if (content.ends_with('\n')) content.pop_back();
  if (!wellFormedToken(content)) {
    return refuse(path,
                  "does not hold an access token (32 lower-case hexadecimal characters); delete "
                  "it to make a new token");
  }
  return content;
}

// Writes `token` to a new file at `path`, created with mode 0600. A file already there is left
// as it is: false then.
std::expected<bool, base::Error> createTokenFile(const std::string& path,
                                                 const std::string& token) {
  // Written whole under a temporary name and then linked to its own, so no start ever reads a
  // half-written token and two starts at once agree on one.
  std::string temp = path + ".XXXXXX";
  base::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
  if (!fd) return std::unexpected(base::Error::FromErrno("create", temp, errno));
  std::string bytes = token + "\n";
  auto written = base::WriteAll(fd.get(), bytes, temp);
  if (written && ::fsync(fd.get()) != 0) {
    written = std::unexpected(base::Error::FromErrno("fsync", temp, errno));
  }
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(written.error());
  }
  if (fd.Close() != 0) {
    int closeErr = errno;
    ::unlink(temp.c_str());
    return std::unexpected(base::Error::FromErrno("close", temp, closeErr));
  }
  int linked = ::link(temp.c_str(), path.c_str());
  int err = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (err == EEXIST) return false;
    return std::unexpected(base::Error::FromErrno("link", path, err));
  }
  return true;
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

std::expected<std::string, base::Error> KeptTokenAt(const std::string& path,
                                                    const TokenMaker& make) {
  auto kept = readKeptToken(path);
  if (!kept) return std::unexpected(kept.error());
  if (*kept) return **kept;
  auto token = make();
  if (!token) return std::unexpected(token.error());
  auto created = createTokenFile(path, *token);
  if (!created) return std::unexpected(created.error());
  if (*created) return *token;
  // Another start made the file meanwhile: its token is the one kept.
  kept = readKeptToken(path);
  if (!kept) return std::unexpected(kept.error());
  if (!*kept) return refuse(path, "vanished while it was being created");
  return **kept;
}

std::expected<std::string, base::Error> KeptToken(const TokenMaker& make) {
  auto dir = Dir();
  if (!dir) return std::unexpected(dir.error());
  return KeptTokenAt(base::JoinPath(*dir, kTokenFileName), make);
}

}  // namespace config
