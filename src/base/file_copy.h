#pragma once

// Copying files and folder trees. A file's bytes are shared with the original where the file
// system can (a reflink), else copied inside the kernel (copy_file_range), else read and
// written; any file system to any other.
//
// A tree is built under a temporary name beside its destination and renamed into place only
// once it is complete, with a rename that refuses to replace: a failure, a cancelled copy or a
// destination made meanwhile leaves nothing behind.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "base/error.h"

namespace base {

// Copies everything from the open file `src` (from its start) to the end of the open file
// `dst`, returning the number of bytes. Errors read "read <srcPath>: ..." or
// "write <dstPath>: ...".
std::expected<uint64_t, Error> CopyBytes(int src, int dst, const std::string& srcPath,
                                         const std::string& dstPath);

// What a tree copy did.
struct TreeCopy {
  uint64_t bytes = 0;                // bytes of the regular files copied
  std::vector<std::string> skipped;  // objects not copied (named pipes, sockets, devices)
};

// Copies the folder `from` (a link to one is followed) to `to`, which must not exist ("copy F T:
// file exists"). Folders and files keep their permission bits and modification times, symbolic
// links are copied as links, hard links become separate files; named pipes, sockets and devices
// are not copied and are named in `skipped` by their path below `from`. A `to` inside `from` is
// refused ("copy F T: a folder cannot be copied into itself"). `cancel` is looked at between
// files; when it fires the copy stops and fails with "copy F T: operation canceled".
std::expected<TreeCopy, Error> CopyTree(const std::string& from, const std::string& to,
                                        const Cancellation& cancel = {});

// Renames `from` to `to` only when nothing is at `to` (-1 with errno EEXIST otherwise), the
// system deciding in one step. Where the file system has no such rename, a file is hard-linked
// and its old name removed, which refuses an existing `to` the same way; a folder then fails
// with the system's error. 0 on success, else -1 with errno set.
int RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace base
