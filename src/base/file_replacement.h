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

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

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
};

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

  // Makes the new content the file's: closes the temporary file and renames it over the
  // target (or, in place, copies in the staged bytes and closes the target). On failure the
  // replacement is aborted.
  std::expected<void, Error> Commit();

  // Gives up: the temporary file is removed and the target keeps its old content. A file
  // written in place keeps what was written so far, as any interrupted write would.
  void Abort();

  // The bytes written so far, read back from the temporary file (not available in place).
  std::expected<std::string, Error> ReadWritten() const;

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
  size_t written_ = 0;
};

// Replaces `path`'s content with `data` in one call (see FileReplacement).
std::expected<void, Error> ReplaceFile(const std::string& path, std::string_view data,
                                       const ReplaceOptions& options = {});

}  // namespace base
