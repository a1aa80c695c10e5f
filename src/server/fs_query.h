#pragma once

// The record the file-system query endpoints (/api/fs/list, /api/fs/stat) reply with, and its
// builders.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"

namespace server {

// One file-system object as the page sees it. Size, mode and time always describe the object
// itself: for a symbolic link its own values, never its target's.
struct fsEntry {
  std::string Name;     // "name": the name in its directory
  bool Dir = false;     // "dir": a directory (a link only when a listing follows it)
  int64_t Size = 0;     // "size": bytes; for a link, the length of its target text
  std::string Mode;     // "mode": type letters, then nine permission letters
  std::string ModTime;  // "modTime": RFC 3339, whole seconds, local offset ("Z" for zero)
  std::string Link;     // "link": a link's target text as stored; left out when empty
};

// Builds the entry called `name` from its own status `st`; `path` is used only to read a
// symbolic link's target, and a failure to read it leaves Link empty.
fsEntry entryFor(const std::string& path, std::string_view name, const struct stat& st);

// The mode text: "d" directory, "L" link, "D" device, "p" named pipe, "S" socket, "u" set-user-ID,
// "g" set-group-ID, "c" character device, "t" sticky — each when it applies, in this order;
// "-" when none does; then "rwx" for owner, group and others, "-" for each clear bit.
std::string modeText(mode_t mode);

// A modification time in RFC 3339 form with whole seconds and the local time zone's offset.
std::string rfc3339Local(int64_t unixSeconds);

// The Content-Disposition value that shows a file inline and offers `name` as its name when it
// is saved: `inline; filename="name"` (quotes and backslashes escaped) for printable ASCII;
// for any other name an ASCII stand-in (each other character "_") and
// `filename*=UTF-8''` with the name's bytes percent-encoded. Just "inline" for an empty name.
std::string contentDisposition(std::string_view name);

// The entries of the directory `path` (a link to one is followed), directories
// first, then by name with letter case folded; "." and ".." left out, and so is an entry gone
// before its status was read. A link counts as a directory when its target is one.
std::expected<std::vector<fsEntry>, base::Error> listDirectory(const std::string& path);

// Appends `e` as a JSON object, its keys in the record's order.
void writeEntry(base::json::Writer& j, const fsEntry& e);

}  // namespace server
