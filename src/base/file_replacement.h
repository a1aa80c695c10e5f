#pragma once

// Replacing a file's content without losing it on the way: the new bytes go to a fresh
// temporary file in the target's folder, which is renamed over the target only once every byte
// is written and the file is closed. A failure at any step leaves the old content whole and no
// temporary file behind; a new file that cannot be written whole is not created at all.
//
// Where a rename would change what others see, the file is written in place instead, truncated
// first: a target that is not a regular file (a device, a named pipe), one with more than one
// hard link, or one whose folder refuses a new file. A symbolic link stays a link: the file it
// finally points to gets the new content. Such a target is truncated at Open and written as the
// bytes come, unless the replacement is staged (ReplaceOptions::stageInPlace): then the bytes
// collect in an unnamed temporary file and reach the target only at Commit, so that a
// replacement given up before Commit leaves every target untouched.
//
// Error texts name the target path as given, never the temporary file ("open P: permission
// denied", "write P: no space left on device", "close P: ...").

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace base {

// How a replacement is opened. Every field has a default.
struct ReplaceOptions {
  // Permission bits of a file that did not exist, less the process's file-creation mask. An
  // existing file keeps its own bits, and its owner and group where the process may set them.
  mode_t createMode = 0644;
  // Flush the new content to the disk before it takes the target's place, so that a crash
  // right after leaves either the old content or the new one, never an empty file.
  bool sync = false;
  // Whether a target that cannot be replaced through a temporary file is written in place. When
  // not, Open fails instead ("open P: operation not supported" where the target would be
  // written in place) and the target is left exactly as it was, not even truncated.
  bool allowInPlace = true;
  // Whether a target written in place gets its bytes only at Commit, collected until then in
  // an unnamed temporary file (in the target's folder, else in $TMPDIR or /tmp), rather than
  // being truncated at Open and written as the bytes come.
  bool stageInPlace = false;
  // The versions (entity tags, base/etag.h) the target may have; empty for no condition, "*"
  // for any existing file. Checked at Open, before anything is changed, and again just before
  // the new content takes the target's place. A target that is not there fails with
  // "precondition failed: P not found", one of another version with "... P changed".
  std::vector<std::string> ifMatch;
  // The target must not exist ("precondition failed: P exists" when it does). The new file is
  // put in place by a rename that refuses to replace, or by a hard link where the file system
  // has no such rename, so a file another program makes meanwhile is never overwritten.
  bool noReplace = false;
  // The permission bits the new content gets, whatever the target had (a copy keeps its
  // original's). Not applied to a target written in place.
  std::optional<mode_t> mode;
  // The modification time the new content gets (a copy keeps its original's); unset, now.
  std::optional<struct timespec> modTime;
};

// Whether `e` is the failure of a condition of ReplaceOptions (ifMatch, noReplace) rather than
// of the file system.
bool PreconditionFailed(const Error& e);

// The error of a failed condition on `path`: "precondition failed: P <what>".
Error PreconditionError(const std::string& path, std::string_view what);

// Whether the open file `fd` of status `st` is of one of the versions `accepted` ("*" accepts
// any existing file); a file without a tag is of none.
bool VersionAccepted(int fd, const struct stat& st, const std::vector<std::string>& accepted);

// One replacement of a file's content, written in pieces: Open, Write as often as needed, then
// Commit. Move-only. The destructor aborts a replacement that was not committed (see Abort).
class FileReplacement {
 public:
  // Prepares to replace `path`'s content. Opening the target itself decides what the reply to a
  // plain write would be: a target that cannot be opened for writing fails here with "open P:
  // ..." ("is a directory", "permission denied", "no such file or directory" for a missing
  // folder), exactly as an in-place write would, and nothing is changed.
  static std::expected<FileReplacement, Error> Open(const std::string& path,
                                                    const ReplaceOptions& options = {});

  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&& other) noexcept;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  // Appends `bytes` to the new content. On failure ("write P: ...") the replacement is aborted.
  std::expected<void, Error> Write(std::string_view bytes);

  // Appends the content of the open file `src` (from its start), shared with it where the file
  // system can ("read <srcPath>: ..." or "write P: ..." on failure, which aborts).
  std::expected<void, Error> CopyFrom(int src, const std::string& srcPath);

  // Makes the new content the file's: closes the temporary file and renames it over the
  // target (or, in place, copies in the staged bytes and closes the target). On failure the
  // replacement is aborted.
  std::expected<void, Error> Commit();

  // Gives up: the temporary file is removed and the target keeps its old content. A file
  // written in place keeps what was written so far, as any interrupted write would.
  void Abort();

  // The bytes written so far, read back from the temporary file (not available in place).
  std::expected<std::string, Error> ReadWritten() const;

  // The version (entity tag) of the content once committed, read from the file written, so it
  // is that content's even when another program has replaced the file since; nullopt before
  // Commit and for files without one.
  const std::optional<std::string>& etag() const { return etag_; }

  // Bytes written so far.
  size_t written() const { return written_; }
  // Whether the target is written in place rather than through a temporary file.
  bool inPlace() const { return temp_.empty(); }
  // Whether the bytes for an in-place target are collected first and copied in at Commit.
  bool staged() const { return static_cast<bool>(dest_); }

 private:
  FileReplacement() = default;
  // Commit of a staged in-place write: the collected bytes are copied into the target.
  std::expected<void, Error> commitStaged();

  std::string path_;    // the target as given, for error texts
  std::string target_;  // where the content goes: the target with its final links resolved
  std::string temp_;    // the temporary file; empty when writing in place or when finished
  UniqueFd fd_;         // where Write goes: the temporary file, or the target itself in place
  UniqueFd dest_;       // a staged in-place target, held open until Commit copies into it
  mode_t mode_ = 0;     // permission bits the new content gets
  uid_t uid_ = -1;      // owner and group it gets; -1 keeps the temporary file's
  gid_t gid_ = -1;
  bool sync_ = false;
  std::vector<std::string> ifMatch_;        // versions the target may have at Commit
  bool noReplace_ = false;                  // Commit must not replace an existing target
  std::optional<struct timespec> modTime_;  // the modification time the new content gets
  std::optional<std::string> etag_;         // the committed content's version
  size_t written_ = 0;
};

// Replaces `path`'s content with `data` in one call (see FileReplacement).
std::expected<void, Error> ReplaceFile(const std::string& path, std::string_view data,
                                       const ReplaceOptions& options = {});

}  // namespace base
