#include "locate/locate.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "base/fd.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"

namespace locate {
namespace {

constexpr std::string_view kQuestion = "Please enter the path to the quovenk folder: ";
constexpr size_t kPromptBuffer = 4096;

void writeStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The path of the running executable with every symbolic link resolved; empty on failure.
std::string executablePath() {
  char link[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", link, sizeof link);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return "";
  std::string path(link, static_cast<size_t>(n));
  // The kernel marks an executable that was replaced or removed after it started.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string resolved = real;
  ::free(real);
  return resolved;
}

}  // namespace

bool Valid(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st;
  if (::stat(base::JoinPath(dir, "index.html").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  if (::stat(base::JoinPath(dir, "js").c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

std::string BesideBinary() {
  std::string exe = executablePath();
  if (exe.empty()) return "";
  std::string dir = base::DirName(exe);
  for (std::string_view name : {"quovenk", "QuoVenk", "quoVenk"}) {
    std::string candidate = base::JoinPath(dir, name);
    if (Valid(candidate)) return candidate;
  }
  return "";
}

std::expected<std::string, base::Error> Ask() {
  // No picker, a cancelled or failed dialog and an empty choice all lead to the console.
  if (auto chosen = dialog(); chosen && !chosen->empty()) return chosen;
  return prompt();
}

std::expected<std::string, base::Error> prompt() {
  writeStdout(kQuestion);
  // A buffer of its own for this one question: bytes it reads beyond the newline are dropped
  // with it, so the next question starts reading afresh.
  char buffer[kPromptBuffer];
  std::string line;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Error::FromErrno("read", "/dev/stdin", errno));
    }
    if (n == 0) return std::unexpected(base::Error::Message("EOF"));
    auto* newline = static_cast<const char*>(::memchr(buffer, '\n', static_cast<size_t>(n)));
    if (newline != nullptr) {
      line.append(buffer, static_cast<size_t>(newline - buffer) + 1);
      break;
    }
    line.append(buffer, static_cast<size_t>(n));
  }
  std::string_view answer = base::TrimSpace(line);
  if (answer.empty()) return std::unexpected(base::Error::Message("no quovenk folder selected"));
  return std::string(answer);
}

void MakeCGIExecutable(const std::string& root) {
  std::string cgiDir = base::JoinPath(root, "cgi-bin");
  auto entries = base::ReadDir(cgiDir);
  if (!entries) return;
  for (const base::DirEntry& entry : *entries) {
    const std::string& name = entry.name;
    std::string path = base::JoinPath(cgiDir, name);
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
      struct stat lst;
      if (::lstat(path.c_str(), &lst) != 0) continue;
      type = S_ISDIR(lst.st_mode) ? DT_DIR : DT_REG;
    }
    // A symbolic link is not a directory here, whatever it points to.
    if (type == DT_DIR || !IsCGIScriptName(name)) continue;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    // chmod follows links, so a linked script gets its target's bits changed; the set-id and
    // sticky bits are kept.
    ::chmod(path.c_str(), (st.st_mode & 07777) | 0111);
  }
}

bool IsCGIScriptName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::ToLower(name.substr(dot));
  return ext == ".py" || ext == ".sh" || ext == ".pl";
}

std::expected<ScriptMode, base::Error> MakeScriptExecutable(const std::string& root,
                                                            std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == ".." ||
      !IsCGIScriptName(name)) {
    return ScriptMode::kNotAScript;
  }
  std::string path = base::JoinPath(base::JoinPath(root, "cgi-bin"), name);
  // Opened without following a link, and changed through that descriptor, so the file that was
  // examined is the one changed even if the name is replaced meanwhile.
  base::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    if (err == ELOOP) return ScriptMode::kNotAScript;
    return std::unexpected(base::Error::FromErrno("open", path, err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(base::Error::FromErrno("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return ScriptMode::kNotAScript;
  if ((st.st_mode & 0111) == 0111) return ScriptMode::kAlreadyExecutable;
  if (::fchmod(fd.get(), (st.st_mode & 07777) | 0111) != 0) {
    return std::unexpected(base::Error::FromErrno("chmod", path, errno));
  }
  return ScriptMode::kMadeExecutable;
}

}  // namespace locate
