#include "server/fs_query.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <expected>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"

namespace server {
namespace {

// The target text of the link `name` in `dirFd` (or a path with AT_FDCWD); "" when unreadable.
std::string readLinkAt(int dirFd, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirFd, name, target.data(), target.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    if (target.size() >= (1 << 20)) return "";
    target.resize(target.size() * 2);
  }
}

fsEntry makeEntry(std::string name, const struct stat& st, std::string link) {
  fsEntry e;
  e.Name = std::move(name);
  e.Dir = S_ISDIR(st.st_mode);
  e.Size = static_cast<int64_t>(st.st_size);
  e.Mode = modeText(st.st_mode);
  e.ModTime = rfc3339Local(st.st_mtim.tv_sec);
  e.Link = std::move(link);
  return e;
}

// A listed entry with the key it sorts by: its name lower-cased, kept only when that differs.
struct ListingItem {
  fsEntry entry;
  std::string lowered;

  std::string_view key() const { return lowered.empty() ? entry.Name : lowered; }
};

bool needsLowering(std::string_view name) {
  for (char c : name) {
    if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Reads every entry of the open directory `dirFd` with its own status. Entries whose status
// cannot be read (gone in between) are left out. Fails only when reading the directory fails.
std::expected<std::vector<ListingItem>, base::Error> readListing(int dirFd,
                                                                 const std::string& path) {
  auto names = base::ReadDirAt(dirFd, path);
  if (!names) return std::unexpected(names.error());
  std::vector<ListingItem> out;
  out.reserve(names->size());
  for (const base::DirEntry& e : *names) {
    const char* name = e.name.c_str();
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string link;
    bool dir = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      // A link counts as a directory when its target is one and can be reached.
      struct stat target;
      dir = ::fstatat(dirFd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
      link = readLinkAt(dirFd, name);
    }
    ListingItem item{makeEntry(name, st, std::move(link)), {}};
    item.entry.Dir = dir;
    if (needsLowering(item.entry.Name)) item.lowered = base::ToLower(item.entry.Name);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

std::string modeText(mode_t mode) {
  char out[24];
  size_t n = 0;
  if (S_ISDIR(mode)) out[n++] = 'd';
  if (S_ISLNK(mode)) out[n++] = 'L';
  if (S_ISBLK(mode) || S_ISCHR(mode)) out[n++] = 'D';
  if (S_ISFIFO(mode)) out[n++] = 'p';
  if (S_ISSOCK(mode)) out[n++] = 'S';
  if (mode & S_ISUID) out[n++] = 'u';
  if (mode & S_ISGID) out[n++] = 'g';
  if (S_ISCHR(mode)) out[n++] = 'c';
  if (mode & S_ISVTX) out[n++] = 't';
  if (n == 0) out[n++] = '-';
  static constexpr char kLetters[] = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) {
    out[n++] = (mode & (0400 >> bit)) ? kLetters[bit] : '-';
  }
  return std::string(out, n);
}

std::string rfc3339Local(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) return "";
  char buf[64];
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    char sign = offset < 0 ? '-' : '+';
    long minutes = (offset < 0 ? -offset : offset) / 60;
    snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
  }
  return buf;
}

fsEntry entryFor(const std::string& path, std::string_view name, const struct stat& st) {
  std::string link;
  if (S_ISLNK(st.st_mode)) link = readLinkAt(AT_FDCWD, path.c_str());
  return makeEntry(std::string(name), st, std::move(link));
}

std::string contentDisposition(std::string_view name) {
  if (name.empty()) return "inline";
  std::string fallback;
  bool plain = true;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f) {
      if (ch == '"' || ch == '\\') fallback += '\\';
      fallback += ch;
      continue;
    }
    plain = false;
    // One stand-in per character: the continuation bytes of a UTF-8 sequence add none.
    if (c < 0x80 || c >= 0xc0) fallback += '_';
  }
  std::string value = "inline; filename=\"" + fallback + "\"";
  // filename* is UTF-8 by its own declaration: a name in another encoding gets only the
  // stand-in.
  if (plain || base::ToValidUtf8(name) != name) return value;
  // The letters, digits and marks an extended parameter value may hold as they are.
  value += "; filename*=UTF-8''" + base::PercentEncode(name, "!#$&+-.^_`|~");
  return value;
}

void writeEntry(base::json::Writer& j, const fsEntry& e) {
  j.BeginObject()
      .Key("name")
      .String(e.Name)
      .Key("dir")
      .Bool(e.Dir)
      .Key("size")
      .Int(e.Size)
      .Key("mode")
      .String(e.Mode)
      .Key("modTime")
      .String(e.ModTime);
  if (!e.Link.empty()) j.Key("link").String(e.Link);
  j.EndObject();
}

std::expected<std::vector<fsEntry>, base::Error> listDirectory(const std::string& path) {
  base::UniqueFd dir(base::OpenPath(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(base::Error::FromErrno("open", path, errno));
  auto entries = readListing(dir.get(), path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::sort(entries->begin(), entries->end(), [](const ListingItem& a, const ListingItem& b) {
    if (a.entry.Dir != b.entry.Dir) return a.entry.Dir;
    return a.key() < b.key();
  });
  std::vector<fsEntry> out;
  out.reserve(entries->size());
  for (ListingItem& item : *entries) out.push_back(std::move(item.entry));
  return out;
}

}  // namespace server
