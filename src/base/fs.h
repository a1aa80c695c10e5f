#pragma once

// File-system operations beyond single system calls: creating a directory with its parents,
// removing one object or a whole tree, writing a whole buffer. Errors name the failed call and
// its path ("mkdir /a/b: permission denied", "unlinkat /t/x: read-only file system"). A path
// with a NUL byte fails with "invalid argument" before anything is touched.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace base {

// Creates the directory `path` and every missing ancestor, each with `mode` (less the umask).
// A `path` that is already a directory, or a link to one, is success; one that exists as
// anything else fails with "mkdir P: not a directory". A failure names the directory that could
// not be made ("mkdir /a: permission denied" for /a/b/c). A path of PATH_MAX bytes or more,
// which no system call takes, fails as a whole with "file name too long" and makes nothing.
std::expected<void, Error> MkdirAll(const std::string& path, mode_t mode);

// Removes one object: a file, a symbolic link (never its target) or an empty directory. It is
// removed as a file first and, when that fails, as a directory. When both fail the directory
// removal's error is reported, unless it is "not a directory"; then the file removal's.
// Errors read "remove P: description".
std::expected<void, Error> Remove(const std::string& path);

// Removes `path` and, for a directory, everything below it, depth first. Symbolic links are
// removed, never followed, at every level. A missing `path` is success. Removal goes on past
// entries that cannot be removed, so that as much as possible goes; the first failure is then
// reported, naming the entry's path below `path` ("unlinkat P/sub/f: permission denied").
// A path whose last element is "." or ".." (trailing slashes aside) names a directory that
// cannot itself be removed, so removing everything below it first would only lose it: such a
// path is refused, "RemoveAll P: invalid argument". A path that cleans to the root folder ("/",
// "//", "/..") is refused as a whole, "RemoveAll P: refusing to remove the root folder", and
// nothing is removed.
std::expected<void, Error> RemoveAll(const std::string& path);

// One entry of a directory: its name and its type as the directory reports it (DT_DIR, DT_LNK,
// DT_REG, ...; DT_UNKNOWN where the file system does not say).
struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The entries of the open directory `dirFd`, "." and ".." left out, in the directory's own
// order, read from its start; the descriptor stays open. `path` only names the directory in
// the error ("readdir P: permission denied").
std::expected<std::vector<DirEntry>, Error> ReadDirAt(int dirFd, const std::string& path = "");

// The same for the directory at `path` (a link to one is followed). Errors "open P: ..." or
// "readdir P: ...".
std::expected<std::vector<DirEntry>, Error> ReadDir(const std::string& path);

// Opens `path` (which may hold a NUL byte, see OpenPath) with O_NONBLOCK added to `flags`, so
// that a named pipe with no one at its other end cannot hold the caller, then clears the
// flag again for the reads or writes that follow. Errors "open P: ...".
std::expected<UniqueFd, Error> OpenWithoutBlocking(const std::string& path, int flags,
                                                   mode_t mode = 0);

// open(2) and lstat(2) on a path that may hold a NUL byte: such a path fails with EINVAL.
int OpenPath(const std::string& path, int flags, mode_t mode = 0);
int LstatPath(const std::string& path, struct stat* st);

// Writes all of `data` to `fd`, retrying short writes and interruptions. On failure returns the
// error ("write P: no space left on device", `path` naming the file) and sets `written` to the
// bytes that did get written.
std::expected<void, Error> WriteAll(int fd, std::string_view data, const std::string& path,
                                    size_t& written);

// The contents of the small file `path` (a system table, a /proc entry), read with plain
// read(2) calls: no stream of the C++ library, whose first use sets up its locale machinery
// (about half a megabyte of the library's code paged in). Fails past `limit` bytes with EFBIG.
// Errors "open P: ...", "read P: ...".
std::expected<std::string, Error> ReadSmallFile(const std::string& path, size_t limit);

// The same without a count, for a descriptor that is not a named file (the console): `path`
// may be empty.
std::expected<void, Error> WriteAll(int fd, std::string_view data, const std::string& path = "");

}  // namespace base
