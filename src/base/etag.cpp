#include "base/etag.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <iterator>

#include "base/fd.h"

namespace base {
namespace {

// configfs, which <linux/magic.h> does not name.
constexpr unsigned long kConfigfsMagic = 0x62656570;

uint64_t nanoseconds(const struct timespec& t) {
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

bool tracked(const struct statfs& fs) {
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case kConfigfsMagic:
    case SELINUX_MAGIC:
      return false;
    default:
      return true;
  }
}

// Calls `f` on each element of the entity-tag list `v` ("*" or a tag with its quotes and any
// "W/"), stopping at a malformed element. Returns whether `f` said yes to any.
template <typename F>
bool anyTag(std::string_view v, F f) {
  size_t i = 0;
  while (i < v.size()) {
    char c = v[i];
    if (c == ' ' || c == '\t' || c == ',') {
      ++i;
      continue;
    }
    if (c == '*') {
      if (f(std::string_view("*"))) return true;
      ++i;
      continue;
    }
    size_t start = i;
    if (v.substr(i, 2) == "W/") i += 2;
    if (i >= v.size() || v[i] != '"') return false;
    size_t close = v.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    i = close + 1;
    if (f(v.substr(start, i - start))) return true;
  }
  return false;
}

}  // namespace

std::string ETagOf(const struct stat& st) {
  // Five numbers in hex between quotes, written out by hand: this runs for every file served.
  const uint64_t parts[] = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                            static_cast<uint64_t>(st.st_size), nanoseconds(st.st_mtim),
                            nanoseconds(st.st_ctim)};
  char buf[2 + 5 * 17];
  char* p = buf;
  *p++ = '"';
  for (size_t i = 0; i < std::size(parts); ++i) {
    if (i > 0) *p++ = '-';
    p = std::to_chars(p, buf + sizeof buf, parts[i], 16).ptr;
  }
  *p++ = '"';
  return std::string(buf, p);
}

bool TracksContent(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return true;
  return TracksContent(fd, st.st_dev);
}

bool TracksContent(int fd, dev_t dev) {
  // A device keeps its file system while it is mounted, and files mostly come from a few
  // folders, so each thread remembers its last answer.
  thread_local dev_t lastDev = 0;
  thread_local bool lastAnswer = true;
  thread_local bool known = false;
  if (known && dev == lastDev) return lastAnswer;
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return true;
  lastDev = dev;
  lastAnswer = tracked(fs);
  known = true;
  return lastAnswer;
}

std::optional<std::string> FileETag(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || !TracksContent(fd, st.st_dev)) return std::nullopt;
  return ETagOf(st);
}

std::optional<std::string> PathETag(const std::string& path) {
  // Opened without following into a device or waiting on a pipe: only the status is wanted.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  return FileETag(fd.get(), st);
}

bool ETagListHas(std::string_view header, std::string_view tag, bool weak) {
  auto opaque = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  return anyTag(header, [&](std::string_view t) {
    if (t == "*") return false;
    if (weak) return opaque(t) == opaque(tag);
    return !t.starts_with("W/") && !tag.starts_with("W/") && t == tag;
  });
}

std::vector<std::string> ETagList(std::string_view header) {
  std::vector<std::string> out;
  anyTag(header, [&](std::string_view t) {
    out.emplace_back(t);
    return false;
  });
  return out;
}

bool ETagListHasStar(std::string_view header) {
  return anyTag(header, [](std::string_view t) { return t == "*"; });
}

}  // namespace base
