#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/fd.h"
#include "base/path.h"

namespace base {
namespace {

// Retries `call` while it fails with EINTR.
template <typename F>
auto retryEintr(F call) {
  for (;;) {
    auto rc = call();
    if (rc != -1 || errno != EINTR) return rc;
  }
}

// Room for the entries of one getdents64 call: large directories take few calls.
constexpr size_t kDirBufferSize = 256 * 1024;

// One directory that removeTree is emptying: its name in the directory before it, its
// descriptor and entries, how far it has got, and the first failure below it.
struct Level {
  std::string name;
  UniqueFd dir;
  std::vector<DirEntry> entries;
  size_t next = 0;
  std::optional<Error> first;
};

// Removes the entry `name` of the directory `parentFd` and everything below it; `shown` is its
// path for error texts. Never follows a symbolic link: a link is unlinked like a file, and a
// directory is opened with O_NOFOLLOW. Depth first, with the open directories on a stack of
// its own rather than the call stack, so that however deep the tree, the thread's stack is not.
std::optional<Error> removeTree(int parentFd, const std::string& name, const std::string& shown) {
  std::vector<Level> stack;
  // The path of stack[depth] for error texts.
  auto pathAt = [&](size_t depth) {
    std::string path = shown;
    for (size_t i = 1; i <= depth; ++i) (path += '/') += stack[i].name;
    return path;
  };
  // Removes `entry` of `dirFd` unless it is a directory to empty first, which is pushed; the
  // failure of an entry settled here is returned. `path` gives the entry's path.
  auto start = [&](int dirFd, const std::string& entry,
                   const std::function<std::string()>& path) -> std::optional<Error> {
    if (retryEintr([&] { return ::unlinkat(dirFd, entry.c_str(), 0); }) == 0 || errno == ENOENT) {
      return std::nullopt;
    }
    int unlinkErr = errno;
    // EISDIR: a directory to empty first. EPERM or EACCES: the entry cannot be unlinked here,
    // but it may still be a directory whose content can go.
    if (unlinkErr != EISDIR && unlinkErr != EPERM && unlinkErr != EACCES) {
      return Error::FromErrno("unlinkat", path(), unlinkErr);
    }
    Level level{.name = entry};
    level.dir.Reset(retryEintr([&] {
      return ::openat(dirFd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!level.dir) {
      if (errno == ENOENT) return std::nullopt;
      // Not a directory (or a link): the unlink's error is the real one.
      if (errno == ENOTDIR || errno == ELOOP)
        return Error::FromErrno("unlinkat", path(), unlinkErr);
      level.first = Error::FromErrno("openat", path(), errno);
    } else if (auto names = ReadDirAt(level.dir.get(), path()); !names) {
      if (names.error().errnum == ENOENT) return std::nullopt;
      level.first = names.error();
    } else {
      level.entries = std::move(*names);
    }
    // What could not be opened or read is still tried as an empty directory below.
    stack.push_back(std::move(level));
    return std::nullopt;
  };

  if (auto err = start(parentFd, name, [&] { return shown; })) return err;
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next < top.entries.size()) {
      std::string child = std::move(top.entries[top.next++].name);
      const size_t depth = stack.size() - 1;
      // `top` may move when a level is pushed.
      auto err = start(top.dir.get(), child, [&] { return pathAt(depth) + "/" + child; });
      if (err && !stack[depth].first) stack[depth].first = std::move(err);
      continue;
    }
    // Everything below has been tried: now the directory itself.
    top.dir.Reset();
    const int parent = stack.size() == 1 ? parentFd : stack[stack.size() - 2].dir.get();
    std::optional<Error> result;
    if (retryEintr([&] { return ::unlinkat(parent, top.name.c_str(), AT_REMOVEDIR); }) != 0 &&
        errno != ENOENT) {
      int err = errno;
      result = top.first ? std::move(top.first)
                         : Error::FromErrno("unlinkat", pathAt(stack.size() - 1), err);
    }
    stack.pop_back();
    if (stack.empty()) return result;
    if (result && !stack.back().first) stack.back().first = std::move(result);
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, Error> MkdirAll(const std::string& path, mode_t mode) {
  if (HasNul(path)) return std::unexpected(Error::FromErrno("mkdir", path, EINVAL));
  // The system takes no longer path, and the parents are made one call level each: a path of
  // thousands of elements is refused before anything is made or the stack runs out.
  if (path.size() >= PATH_MAX)
    return std::unexpected(Error::FromErrno("mkdir", path, ENAMETOOLONG));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error::FromErrno("mkdir", path, ENOTDIR));
  }
  // Make the parent first: everything before the last element, trailing slashes aside.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (auto made = MkdirAll(path.substr(0, start - 1), mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // "a/." and the like: the directory may well be there.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error::FromErrno("mkdir", path, err));
  }
  return {};
}

std::expected<void, Error> Remove(const std::string& path) {
  if (HasNul(path)) return std::unexpected(Error::FromErrno("remove", path, EINVAL));
  if (retryEintr([&] { return ::unlink(path.c_str()); }) == 0) return {};
  int fileErr = errno;
  if (retryEintr([&] { return ::rmdir(path.c_str()); }) == 0) return {};
  int dirErr = errno;
  // rmdir of anything but a directory says ENOTDIR; then the unlink's error is the real one.
  return std::unexpected(Error::FromErrno("remove", path, dirErr == ENOTDIR ? fileErr : dirErr));
}

std::expected<void, Error> RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  // Everything would go, like `rm -r /` without --preserve-root: no spelling of the root
  // ("//", "/..", "/./") is removed, and nothing below it.
  if (!HasNul(path) && CleanPath(path) == "/") {
    Error refused = Error::Message("refusing to remove the root folder");
    refused.op = "RemoveAll";
    refused.path = path;
    return std::unexpected(refused);
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::string trimmed = path.substr(0, end);
  // rmdir refuses "." and "..", so this does too, before anything below them is gone.
  std::string last = BaseName(trimmed);
  if (HasNul(path) || last == "." || last == "..") {
    return std::unexpected(Error::FromErrno("RemoveAll", path, EINVAL));
  }
  if (auto removed = Remove(path); removed || removed.error().errnum == ENOENT) return {};

  // Work from the parent so that the last element is never followed.
  size_t slash = trimmed == "/" ? std::string::npos : trimmed.rfind('/');
  std::string parent = slash == std::string::npos ? "."
                       : slash == 0               ? "/"
                                                  : trimmed.substr(0, slash);
  // For "/" itself the name is absolute, and openat ignores the parent.
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  UniqueFd parentFd(
      retryEintr([&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!parentFd) {
    // Without its parent the path cannot exist either.
    if (errno == ENOENT) return {};
    return std::unexpected(Error::FromErrno("open", parent, errno));
  }
  if (auto err = removeTree(parentFd.get(), name, trimmed)) return std::unexpected(*err);
  return {};
}

int OpenPath(const std::string& path, int flags, mode_t mode) {
  if (HasNul(path)) {
    errno = EINVAL;
    return -1;
  }
  return ::open(path.c_str(), flags, mode);
}

int LstatPath(const std::string& path, struct stat* st) {
  if (HasNul(path)) {
    errno = EINVAL;
    return -1;
  }
  return ::lstat(path.c_str(), st);
}

std::expected<std::vector<DirEntry>, Error> ReadDirAt(int dirFd, const std::string& path) {
  // Another reader of the same open directory may have moved its offset.
  if (::lseek(dirFd, 0, SEEK_SET) < 0)
    return std::unexpected(Error::FromErrno("readdir", path, errno));
  std::vector<DirEntry> entries;
  auto buf = std::make_unique<char[]>(kDirBufferSize);
  for (;;) {
    ssize_t n = ::getdents64(dirFd, buf.get(), kDirBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("readdir", path, errno));
    }
    if (n == 0) return entries;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buf.get() + off);
      off += d->d_reclen;
      std::string_view name = d->d_name;
      if (name != "." && name != "..") entries.push_back({std::string(name), d->d_type});
    }
  }
}

std::expected<std::vector<DirEntry>, Error> ReadDir(const std::string& path) {
  UniqueFd dir(OpenPath(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(Error::FromErrno("open", path, errno));
  return ReadDirAt(dir.get(), path);
}

std::expected<UniqueFd, Error> OpenWithoutBlocking(const std::string& path, int flags,
                                                   mode_t mode) {
  UniqueFd fd(OpenPath(path, flags | O_NONBLOCK, mode));
  if (!fd) return std::unexpected(Error::FromErrno("open", path, errno));
  // F_SETFL takes the status flags among `flags` and ignores the rest, so one call clears
  // O_NONBLOCK and keeps what the caller asked for.
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::expected<void, Error> WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t written = 0;
  return WriteAll(fd, data, path, written);
}

std::expected<void, Error> WriteAll(int fd, std::string_view data, const std::string& path,
                                    size_t& written) {
  written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("write", path, errno));
    }
    // A regular file never takes nothing; do not spin if something else does.
    if (n == 0) return std::unexpected(Error::FromErrno("write", path, EIO));
    written += static_cast<size_t>(n);
  }
  return {};
}

std::expected<std::string, Error> ReadSmallFile(const std::string& path, size_t limit) {
  UniqueFd fd(OpenPath(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(Error::FromErrno("open", path, errno));
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("read", path, errno));
    }
    if (n == 0) return data;
    if (data.size() + static_cast<size_t>(n) > limit)
      return std::unexpected(Error::FromErrno("read", path, EFBIG));
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace base
