#include "base/file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "base/etag.h"
#include "base/file_copy.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/random.h"

namespace base {
namespace {

constexpr int kMaxLinks = 40;          // as many links as the system follows in one path
constexpr size_t kTempNameStem = 100;  // of the target's name, so the temporary name stays short
constexpr int kTempAttempts = 16;      // fresh names tried when one is taken
constexpr size_t kCopyPiece = 256 * 1024;  // staged bytes are copied in pieces of this size

// `path` up to and including its last "/", or "" for a name in the working directory. Taken as
// text, never cleaned: "a/../b" may not be "b" when "a" is a link.
std::string folderPrefix(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash + 1));
}

// Whether the system would refuse to follow the link of status `link` at `path`: it lies in a
// sticky folder that everyone may write to (such as /tmp), and neither the folder's owner nor
// this process's user owns it, so someone else may have planted it there.
bool plantedLink(const std::string& path, const struct stat& link) {
  std::string folder = folderPrefix(path);
  struct stat dir;
  if (::stat(folder.empty() ? "." : folder.c_str(), &dir) != 0) return false;
  const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  return shared && link.st_uid != dir.st_uid && link.st_uid != ::geteuid();
}

// `path` with its final symbolic links followed to the file they lead to, which need not
// exist. Links in the folders above stay: a rename through them reaches the same folder.
// Nullopt when the chain cannot be followed (a loop, a link that cannot be read); EACCES for a
// link the system itself would not follow (see plantedLink).
std::expected<std::optional<std::string>, int> followFinalLinks(std::string path) {
  for (int i = 0; i <= kMaxLinks; ++i) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return std::nullopt;
    }
    if (!S_ISLNK(st.st_mode)) return path;
    if (plantedLink(path, st)) return std::unexpected(EACCES);
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    path = target.starts_with('/') ? target : folderPrefix(path) + target;
  }
  return std::nullopt;
}

std::string randomSuffix() {
  if (auto hex = RandomHex(8)) return *std::move(hex);
  // Uniqueness is what matters, and O_EXCL guards it: any changing value will do.
  static std::atomic<uint64_t> count{0};
  return std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr)) + "-" +
         std::to_string(count++);
}

// Errors of creating the temporary file that a write in place would meet as well: reported
// rather than sent round to the in-place write, which would truncate the target first.
bool outOfResources(int err) {
  return err == ENOSPC || err == EDQUOT || err == EMFILE || err == ENFILE || err == ENOMEM;
}

// Clears O_NONBLOCK, with which the target was opened so that a named pipe nobody reads is
// refused instead of holding the caller; writes block as usual from here on.
void blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// An unnamed file for bytes collected before they are copied in place: in `folder` (the
// target's file system) where it takes one, else in $TMPDIR or /tmp. It vanishes with its
// descriptor, so nothing is left behind whatever happens to the process. -1 with errno set when
// none can be made.
int openUnnamed(const std::string& folder) {
  std::vector<std::string> places = {folder.empty() ? "." : folder};
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') places.emplace_back(tmp);
  places.emplace_back("/tmp");
  int err = 0;
  for (const std::string& place : places) {
    int fd = ::open(place.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    err = errno;
  }
  errno = err;
  return -1;
}

constexpr std::string_view kPreconditionFailed = "precondition failed: ";

}  // namespace

bool PreconditionFailed(const Error& e) {
  return e.errnum == 0 && e.op.empty() && e.detail.starts_with(kPreconditionFailed);
}

Error PreconditionError(const std::string& path, std::string_view what) {
  return Error::Message(std::string(kPreconditionFailed) + path + " " + std::string(what));
}

bool VersionAccepted(int fd, const struct stat& st, const std::vector<std::string>& accepted) {
  auto tag = FileETag(fd, st);
  for (const std::string& a : accepted) {
    if (a == "*" || (tag && a == *tag)) return true;
  }
  return false;
}

std::expected<FileReplacement, Error> FileReplacement::Open(const std::string& path,
                                                            const ReplaceOptions& options) {
  auto fail = [&](std::string_view op, int err) {
    return std::unexpected(Error::FromErrno(std::string(op), path, err));
  };
  if (HasNul(path)) return fail("open", EINVAL);
  auto unmet = [&](std::string_view what) {
    return std::unexpected(PreconditionError(path, what));
  };
  FileReplacement r;
  r.path_ = path;
  r.sync_ = options.sync;
  r.ifMatch_ = options.ifMatch;
  r.noReplace_ = options.noReplace;
  r.modTime_ = options.modTime;
  // A chain that cannot be followed is left to the open below, which reports it.
  auto followed = followFinalLinks(path);
  if (!followed) return fail("open", followed.error());
  r.target_ = followed->value_or(path);
  // A target written in place is held open for Commit; the bytes collect in an unnamed file.
  auto staged = [&](UniqueFd target) -> std::expected<FileReplacement, Error> {
    blocking(target.get());
    UniqueFd spool(openUnnamed(folderPrefix(r.target_)));
    if (!spool) return fail("open", errno);
    r.dest_ = std::move(target);
    r.fd_ = std::move(spool);
    return std::move(r);
  };

  // The target itself first: what cannot be opened for writing is refused as a plain write
  // would refuse it, and what must be written in place is.
  bool exists = false;
  UniqueFd target(::open(r.target_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (target) {
    struct stat st;
    if (::fstat(target.get(), &st) != 0) return fail("open", errno);
    if (options.noReplace) return unmet("exists");
    if (!options.ifMatch.empty() && !VersionAccepted(target.get(), st, options.ifMatch)) {
      return unmet("changed");
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
      if (!options.allowInPlace) return fail("open", ENOTSUP);
      if (options.stageInPlace) return staged(std::move(target));
      if (S_ISREG(st.st_mode) && ::ftruncate(target.get(), 0) != 0) return fail("truncate", errno);
      blocking(target.get());
      r.fd_ = std::move(target);
      return r;
    }
    exists = true;
    r.mode_ = st.st_mode & 07777;
    r.uid_ = st.st_uid;
    r.gid_ = st.st_gid;
    target.Reset();
  } else if (errno != ENOENT) {
    return fail("open", errno);
  } else if (!options.ifMatch.empty()) {
    return unmet("not found");
  }

  std::string name = BaseName(r.target_).substr(0, kTempNameStem);
  int err = 0;
  for (int i = 0; i < kTempAttempts; ++i) {
    std::string temp = folderPrefix(r.target_) + "." + name + ".tmp-" + randomSuffix();
    // Not readable by others while the content is written. A new file is created with the
    // mode it will have, so that the system applies the creation mask; the mode is noted and
    // closed down until the content is complete.
    r.fd_.Reset(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       exists ? 0600 : options.createMode));
    if (r.fd_) {
      r.temp_ = std::move(temp);
      break;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  if (r.fd_ && !exists) {
    struct stat st;
    if (::fstat(r.fd_.get(), &st) != 0 || ::fchmod(r.fd_.get(), st.st_mode & 0600) != 0) {
      err = errno;
      r.Abort();
      return fail("open", err);
    }
    r.mode_ = st.st_mode & 07777;
  }
  if (r.fd_ && options.mode) r.mode_ = *options.mode & 07777;
  if (r.fd_) return r;
  if (outOfResources(err)) return fail("open", err);
  if (!options.allowInPlace) return fail("open", ENOTSUP);

  // The folder refuses a new file (or is missing): in place, as a plain write does.
  // A target that must not exist is created exclusively, so that one made meanwhile is refused.
  int exclusive = options.noReplace ? O_EXCL : 0;
  if (options.stageInPlace) {
    UniqueFd target(::open(r.target_.c_str(),
                           O_WRONLY | O_CREAT | exclusive | O_NONBLOCK | O_CLOEXEC,
                           options.createMode));
    if (!target && errno == EEXIST && options.noReplace) return unmet("exists");
    if (!target) return fail("open", errno);
    return staged(std::move(target));
  }
  r.fd_.Reset(::open(r.target_.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | exclusive | O_NONBLOCK | O_CLOEXEC,
                     options.createMode));
  if (!r.fd_ && errno == EEXIST && options.noReplace) return unmet("exists");
  if (!r.fd_) return fail("open", errno);
  blocking(r.fd_.get());
  return r;
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept { *this = std::move(other); }

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
  if (this == &other) return *this;
  Abort();
  path_ = std::move(other.path_);
  target_ = std::move(other.target_);
  temp_ = std::exchange(other.temp_, {});
  fd_ = std::move(other.fd_);
  dest_ = std::move(other.dest_);
  mode_ = other.mode_;
  uid_ = other.uid_;
  gid_ = other.gid_;
  sync_ = other.sync_;
  ifMatch_ = std::move(other.ifMatch_);
  noReplace_ = other.noReplace_;
  modTime_ = other.modTime_;
  etag_ = std::move(other.etag_);
  written_ = other.written_;
  return *this;
}

FileReplacement::~FileReplacement() { Abort(); }

std::expected<void, Error> FileReplacement::Write(std::string_view bytes) {
  if (!fd_) return std::unexpected(Error::FromErrno("write", path_, EBADF));
  size_t n = 0;
  auto wrote = WriteAll(fd_.get(), bytes, path_, n);
  written_ += n;
  if (!wrote) Abort();
  return wrote;
}

std::expected<void, Error> FileReplacement::CopyFrom(int src, const std::string& srcPath) {
  if (!fd_) return std::unexpected(Error::FromErrno("write", path_, EBADF));
  auto copied = CopyBytes(src, fd_.get(), srcPath, path_);
  if (!copied) {
    Abort();
    return std::unexpected(copied.error());
  }
  written_ += *copied;
  return {};
}

std::expected<void, Error> FileReplacement::Commit() {
  if (!fd_) return std::unexpected(Error::FromErrno("close", path_, EBADF));
  if (dest_) return commitStaged();
  auto fail = [&](std::string_view op, int err) {
    Abort();
    return std::unexpected(Error::FromErrno(std::string(op), path_, err));
  };
  if (!temp_.empty()) {
    // The owner first: changing it clears the set-user-id and set-group-id bits.
    if (uid_ != static_cast<uid_t>(-1)) {
      struct stat st;
      if (::fstat(fd_.get(), &st) == 0 && (st.st_uid != uid_ || st.st_gid != gid_)) {
        // Only where the process may: a file of another owner takes this one's.
        if (::fchown(fd_.get(), uid_, gid_) != 0) {
          // At least the group, where the process belongs to it; else its own stays.
          [[maybe_unused]] const int groupKept = ::fchown(fd_.get(), -1, gid_);
        }
      }
    }
    if (::fchmod(fd_.get(), mode_) != 0) return fail("chmod", errno);
  }
  if (modTime_) {
    struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, *modTime_};
    if (::futimens(fd_.get(), times) != 0) return fail("chmod", errno);
  }
  if (sync_ && ::fsync(fd_.get()) != 0 && errno != EINVAL) return fail("sync", errno);
  // A delayed write error shows at the close.
  // The version written is read from the file itself once it is in place: a rename may change
  // its change time, and the name may already lead to another program's file.
  UniqueFd written(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  auto noteVersion = [&] {
    struct stat st;
    if (written && ::fstat(written.get(), &st) == 0) etag_ = FileETag(written.get(), st);
  };
  if (fd_.Close() != 0) return fail("close", errno);
  if (temp_.empty()) {
    noteVersion();
    return {};
  }
  if (!ifMatch_.empty()) {
    // The target may have changed while the content was written: looked at once more, just
    // before it is replaced.
    UniqueFd now(::open(target_.c_str(), O_PATH | O_CLOEXEC));
    struct stat st;
    if (!now || ::fstat(now.get(), &st) != 0) {
      Abort();
      return std::unexpected(PreconditionError(path_, "not found"));
    }
    if (!VersionAccepted(now.get(), st, ifMatch_)) {
      Abort();
      return std::unexpected(PreconditionError(path_, "changed"));
    }
  }
  if (noReplace_) {
    if (RenameNoReplace(temp_, target_) != 0) {
      if (errno == EEXIST) {
        Abort();
        return std::unexpected(PreconditionError(path_, "exists"));
      }
      return fail("rename", errno);
    }
  } else if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    return fail("rename", errno);
  }
  temp_.clear();
  noteVersion();
  if (sync_) {
    // The rename itself reaches the disk with its folder.
    std::string folder = folderPrefix(target_);
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)::fsync(dir.get());
  }
  return {};
}

std::expected<void, Error> FileReplacement::commitStaged() {
  auto fail = [&](std::string_view op, int err) {
    Abort();
    return std::unexpected(Error::FromErrno(std::string(op), path_, err));
  };
  struct stat st;
  if (::fstat(dest_.get(), &st) != 0) return fail("open", errno);
  if (!ifMatch_.empty() && !VersionAccepted(dest_.get(), st, ifMatch_)) {
    Abort();
    return std::unexpected(PreconditionError(path_, "changed"));
  }
  if (S_ISREG(st.st_mode) && ::ftruncate(dest_.get(), 0) != 0) return fail("truncate", errno);
  std::string piece(kCopyPiece, '\0');
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd_.get(), piece.data(), piece.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read", errno);
    if (n == 0) break;
    if (auto wrote = WriteAll(dest_.get(), {piece.data(), static_cast<size_t>(n)}, path_); !wrote) {
      Abort();
      return wrote;
    }
    at += n;
  }
  fd_.Reset();
  if (sync_ && ::fsync(dest_.get()) != 0 && errno != EINVAL) return fail("sync", errno);
  // A delayed write error shows at the close.
  if (::fstat(dest_.get(), &st) == 0) etag_ = FileETag(dest_.get(), st);
  if (dest_.Close() != 0) return fail("close", errno);
  return {};
}

std::expected<std::string, Error> FileReplacement::ReadWritten() const {
  if (!fd_ || temp_.empty()) return std::unexpected(Error::FromErrno("read", path_, EBADF));
  std::string out(written_, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd_.get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(Error::FromErrno("read", path_, n < 0 ? errno : EIO));
    got += static_cast<size_t>(n);
  }
  return out;
}

void FileReplacement::Abort() {
  fd_.Reset();
  dest_.Reset();
  if (!temp_.empty()) (void)::unlink(temp_.c_str());
  temp_.clear();
}

std::expected<void, Error> ReplaceFile(const std::string& path, std::string_view data,
                                       const ReplaceOptions& options) {
  auto out = FileReplacement::Open(path, options);
  if (!out) return std::unexpected(out.error());
  if (auto wrote = out->Write(data); !wrote) return wrote;
  return out->Commit();
}

}  // namespace base
