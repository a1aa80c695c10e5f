#pragma once

// A file's version as a strong validator: the entity tag "<dev>-<ino>-<size>-<mtime_ns>-<ctime_ns>"
// (each number in lower-case hex, the whole in double quotes). Any write changes the size, the
// modification time or the change time at nanosecond resolution, and a replacement through a
// rename changes the inode, so two versions of a file never share a tag, even within one second
// and at the same size.
//
// Only regular files have one, and only on file systems whose files change with their times:
// the files of /proc, /sys and their kin report neither a true size nor a change time.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The tag of the version that `st` describes (no checks of the file's kind).
std::string ETagOf(const struct stat& st);

// Whether files on the file system of the open descriptor `fd` report their size and times
// truly. False for /proc, /sys, debugfs, tracefs, securityfs, cgroup, configfs and selinuxfs.
bool TracksContent(int fd);
// The same, with the device `dev` that holds `fd` (its st_dev) at hand.
bool TracksContent(int fd, dev_t dev);

// The tag of the open file `fd` of status `st`, or nullopt when it is not a regular file or its
// file system does not track its content.
std::optional<std::string> FileETag(int fd, const struct stat& st);

// The tag of the file at `path`, its final links followed, or nullopt when there is none (no
// such file, not a regular file, an untracked file system).
std::optional<std::string> PathETag(const std::string& path);

// Whether the entity-tag list `header` (an If-Match or If-None-Match value) names `tag`. `weak`
// compares as If-None-Match does (a "W/" prefix ignored); otherwise a weak tag never matches.
// "*" is not looked at here.
bool ETagListHas(std::string_view header, std::string_view tag, bool weak);

// The elements of the entity-tag list `header`: "*" or tags with their quotes (and any "W/"),
// up to the first malformed element.
std::vector<std::string> ETagList(std::string_view header);

// Whether the list holds "*".
bool ETagListHasStar(std::string_view header);

}  // namespace base
