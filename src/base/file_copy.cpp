#include "base/file_copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "base/etag.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/path.h"

namespace base {
namespace {

constexpr size_t kCopyPiece = 256 * 1024;  // bytes moved per read or write when copying by hand
constexpr size_t kKernelPiece = 1 << 30;   // bytes asked of copy_file_range per call

std::string hexSuffix() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    uint64_t v = static_cast<uint64_t>(::getpid()) ^ reinterpret_cast<uintptr_t>(&bytes);
    for (auto& b : bytes) b = static_cast<unsigned char>(v >>= 8);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The copy of one tree: the source's paths for `skipped` and errors, the open folders.
struct TreeCopier {
  const Cancellation& cancel;
  TreeCopy result;

  // Copies the entries of the open folder `src` (at `srcPath`) into the open folder `dst`
  // (named `dstPath` in errors), folders first made then filled, each given its mode and time
  // once complete.
  std::expected<void, Error> copyEntries(int src, const std::string& srcPath, int dst,
                                         const std::string& dstPath) {
    auto entries = ReadDirAt(src, srcPath);
    if (!entries) return std::unexpected(entries.error());
    for (const DirEntry& e : *entries) {
      if (cancel.Cancelled()) return std::unexpected(Error::FromErrno("copy", srcPath, ECANCELED));
      std::string from = srcPath + "/" + e.name;
      std::string to = dstPath + "/" + e.name;
      struct stat st;
      if (::fstatat(src, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(Error::FromErrno("lstat", from, errno));
      }
      if (auto done = copyOne(src, dst, e.name, st, from, to); !done) return done;
    }
    return {};
  }

  std::expected<void, Error> copyOne(int src, int dst, const std::string& name,
                                     const struct stat& st, const std::string& from,
                                     const std::string& to) {
    const char* n = name.c_str();
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(dst, n, 0700) != 0)
        return std::unexpected(Error::FromErrno("mkdir", to, errno));
      UniqueFd in(::openat(src, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!in) return std::unexpected(Error::FromErrno("open", from, errno));
      UniqueFd out(::openat(dst, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!out) return std::unexpected(Error::FromErrno("open", to, errno));
      if (auto done = copyEntries(in.get(), from, out.get(), to); !done) return done;
      if (::fchmod(out.get(), st.st_mode & 07777) != 0 || ::futimens(out.get(), times) != 0) {
        return std::unexpected(Error::FromErrno("chmod", to, errno));
      }
      return {};
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      ssize_t len = ::readlinkat(src, n, target.data(), target.size());
      if (len < 0) return std::unexpected(Error::FromErrno("readlink", from, errno));
      target.resize(static_cast<size_t>(len));
      if (::symlinkat(target.c_str(), dst, n) != 0) {
        return std::unexpected(Error::FromErrno("symlink", to, errno));
      }
      (void)::utimensat(dst, n, times, AT_SYMLINK_NOFOLLOW);
      return {};
    }
    if (!S_ISREG(st.st_mode)) {
      result.skipped.push_back(from);
      return {};
    }
    UniqueFd in(::openat(src, n, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return std::unexpected(Error::FromErrno("open", from, errno));
    UniqueFd out(::openat(dst, n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return std::unexpected(Error::FromErrno("open", to, errno));
    auto bytes = CopyBytes(in.get(), out.get(), from, to);
    if (!bytes) return std::unexpected(bytes.error());
    result.bytes += *bytes;
    if (::fchmod(out.get(), st.st_mode & 07777) != 0 || ::futimens(out.get(), times) != 0) {
      return std::unexpected(Error::FromErrno("chmod", to, errno));
    }
    if (out.Close() != 0) return std::unexpected(Error::FromErrno("close", to, errno));
    return {};
  }
};

// Whether the folder holding `to` is `from` or lies below it, both with their links resolved.
bool inside(const std::string& from, const std::string& to) {
  char* a = ::realpath(from.c_str(), nullptr);
  if (a == nullptr) return false;
  std::string src = a;
  std::free(a);
  std::string parent = DirName(to);
  char* b = ::realpath(parent.c_str(), nullptr);
  if (b == nullptr) return false;
  std::string dst = b;
  std::free(b);
  return dst == src || dst.starts_with(src == "/" ? src : src + "/");
}

}  // namespace

std::expected<uint64_t, Error> CopyBytes(int src, int dst, const std::string& srcPath,
                                         const std::string& dstPath) {
  struct stat st;
  if (::fstat(src, &st) != 0) return std::unexpected(Error::FromErrno("read", srcPath, errno));
  // The whole file shared with the original, where the file system can: no bytes move.
  struct stat dstSt;
  if (::fstat(dst, &dstSt) == 0 && dstSt.st_size == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      ::ioctl(dst, FICLONE, src) == 0) {
    return static_cast<uint64_t>(st.st_size);
  }
  uint64_t total = 0;
  loff_t at = 0;
  // The files of /proc and its kin report no size, so the kernel's copy finds nothing in them:
  // they are read like a pipe.
  bool kernel = TracksContent(src, st.st_dev);
  for (;;) {
    if (kernel) {
      ssize_t n = ::copy_file_range(src, &at, dst, nullptr, kKernelPiece, 0);
      if (n > 0) {
        total += static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) return total;
      if (errno == EINTR) continue;
      // Not between these two files (another file system on an older kernel, a special file):
      // by hand from where it stopped.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EBADF) {
        return std::unexpected(Error::FromErrno("write", dstPath, errno));
      }
      kernel = false;
    }
    std::string piece(kCopyPiece, '\0');
    for (;;) {
      ssize_t n = ::pread(src, piece.data(), piece.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(Error::FromErrno("read", srcPath, errno));
      if (n == 0) return total;
      if (auto wrote = WriteAll(dst, {piece.data(), static_cast<size_t>(n)}, dstPath); !wrote) {
        return std::unexpected(wrote.error());
      }
      at += n;
      total += static_cast<uint64_t>(n);
    }
  }
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
      0) {
    return 0;
  }
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return -1;
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    errno = err;
    return -1;
  }
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  if (::unlink(from.c_str()) != 0) {
    err = errno;
    (void)::unlink(to.c_str());
    errno = err;
    return -1;
  }
  return 0;
}

std::expected<TreeCopy, Error> CopyTree(const std::string& from, const std::string& to,
                                        const Cancellation& cancel) {
  auto fail = [&](int err) {
    Error e = Error::FromErrno("copy", from, err);
    e.path2 = to;
    return std::unexpected(e);
  };
  if (HasNul(from) || HasNul(to)) return fail(EINVAL);
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return fail(errno);
  if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
  struct stat toSt;
  if (::lstat(to.c_str(), &toSt) == 0) return fail(EEXIST);
  if (errno != ENOENT) return fail(errno);
  if (inside(from, to)) {
    Error e = Error::Message("a folder cannot be copied into itself");
    e.op = "copy";
    e.path = from;
    e.path2 = to;
    return std::unexpected(e);
  }

  // Built under a name of its own beside `to`; a copy given up is removed whole.
  std::string temp = DirName(to) + "/." + BaseName(to).substr(0, 100) + ".tmp-" + hexSuffix();
  if (::mkdir(temp.c_str(), 0700) != 0) return fail(errno);
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      if (!path.empty()) (void)RemoveAll(path);
    }
  } cleanup{temp};

  UniqueFd in(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!in) return fail(errno);
  UniqueFd out(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out) return fail(errno);
  TreeCopier copier{.cancel = cancel, .result = {}};
  if (auto done = copier.copyEntries(in.get(), from, out.get(), to); !done) {
    return std::unexpected(done.error());
  }
  if (cancel.Cancelled()) return fail(ECANCELED);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::fchmod(out.get(), st.st_mode & 07777) != 0 || ::futimens(out.get(), times) != 0) {
    return fail(errno);
  }
  if (RenameNoReplace(temp, to) != 0) return fail(errno);
  cleanup.path.clear();
  return std::move(copier.result);
}

}  // namespace base
