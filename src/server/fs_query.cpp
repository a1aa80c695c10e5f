#include "server/fs_query.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <expected>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"

namespace server {
namespace {

// A directory with at least twice this many entries is read by more than one thread.
constexpr size_t kListingEntriesPerThread = 8192;
constexpr size_t kListingThreads = 4;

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

fsEntry makeEntry(std::string name, const struct stat& st, std::string link, std::string modTime) {
  fsEntry e;
  e.Name = std::move(name);
  e.Dir = S_ISDIR(st.st_mode);
  e.Size = static_cast<int64_t>(st.st_size);
  e.Mode = modeText(st.st_mode);
  e.ModTime = std::move(modTime);
  e.Link = std::move(link);
  return e;
}

// The text of the last modification time formatted, kept for the next entry: files made
// together share their second.
class LastTime {
 public:
  const std::string& Text(int64_t seconds) {
    if (!known_ || seconds != seconds_) {
      text_ = rfc3339Local(seconds);
      seconds_ = seconds;
      known_ = true;
    }
    return text_;
  }

 private:
  bool known_ = false;
  int64_t seconds_ = 0;
  std::string text_;
};

// A listed entry with the key it sorts by: its name lower-cased, kept only when that differs.
struct ListingItem {
  fsEntry entry;
  std::string lowered;
  bool skipped = false;  // its status could not be read

  std::string_view key() const { return lowered.empty() ? entry.Name : lowered; }
};

bool needsLowering(std::string_view name) {
  for (char c : name) {
    if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Reads the status of `names[first, last)` in `dirFd` into `out[first, last)`; an entry whose
// status cannot be read (gone in between) is marked skipped.
void statRange(int dirFd, const std::vector<base::DirEntry>& names, size_t first, size_t last,
               std::vector<ListingItem>& out) {
  LastTime times;
  for (size_t i = first; i < last; ++i) {
    const char* name = names[i].name.c_str();
    ListingItem& item = out[i];
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      item.skipped = true;
      continue;
    }
    std::string link;
    bool dir = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      // A link counts as a directory when its target is one and can be reached.
      struct stat target;
      dir = ::fstatat(dirFd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
      link = readLinkAt(dirFd, name);
    }
    item.entry = makeEntry(names[i].name, st, std::move(link), times.Text(st.st_mtim.tv_sec));
    item.entry.Dir = dir;
    if (needsLowering(item.entry.Name)) item.lowered = base::ToLower(item.entry.Name);
  }
}

// Reads every entry of the open directory `dirFd` with its own status. Entries whose status
// cannot be read (gone in between) are left out. Fails only when reading the directory fails.
// A large directory's entries are read by a few threads at once: the system's work for each
// name is most of a listing's time.
std::expected<std::vector<ListingItem>, base::Error> readListing(int dirFd,
                                                                 const std::string& path) {
  auto names = base::ReadDirAt(dirFd, path);
  if (!names) return std::unexpected(names.error());
  std::vector<ListingItem> out(names->size());
  size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  size_t threads = std::clamp<size_t>(names->size() / kListingEntriesPerThread, 1,
                                      std::min(kListingThreads, cores));
  size_t share = names->size() / threads;
  {
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < threads; ++t) {
      size_t first = t * share, last = t + 1 == threads ? names->size() : first + share;
      try {
        helpers.emplace_back([&, first, last] { statRange(dirFd, *names, first, last, out); });
      } catch (const std::system_error&) {
        // No thread to be had: this one reads that share too.
        statRange(dirFd, *names, first, last, out);
      }
    }
    statRange(dirFd, *names, 0, threads == 1 ? names->size() : share, out);
  }
  std::erase_if(out, [](const ListingItem& item) { return item.skipped; });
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
  // Written digit by digit: a listing formats one of these per entry.
  char buf[48];
  char* p = buf;
  auto digits = [&p](long value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    p += width;
  };
  long year = local.tm_year + 1900L;
  if (year >= 0 && year <= 9999) {
    digits(year, 4);
    *p++ = '-';
    digits(local.tm_mon + 1, 2);
    *p++ = '-';
    digits(local.tm_mday, 2);
    *p++ = 'T';
    digits(local.tm_hour, 2);
    *p++ = ':';
    digits(local.tm_min, 2);
    *p++ = ':';
    digits(local.tm_sec, 2);
  } else {
    p += snprintf(buf, sizeof buf - 7, "%04ld-%02d-%02dT%02d:%02d:%02d", year, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offset < 0 ? '-' : '+';
    long minutes = (offset < 0 ? -offset : offset) / 60;
    digits(minutes / 60 % 100, 2);
    *p++ = ':';
    digits(minutes % 60, 2);
  }
  return std::string(buf, p);
}

fsEntry entryFor(const std::string& path, std::string_view name, const struct stat& st) {
  std::string link;
  if (S_ISLNK(st.st_mode)) link = readLinkAt(AT_FDCWD, path.c_str());
  return makeEntry(std::string(name), st, std::move(link), rfc3339Local(st.st_mtim.tv_sec));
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
  // Directories first, then by name without regard to case; only small keys move while
  // sorting, the entries are taken in their order after.
  struct SortKey {
    bool dir;
    std::string_view name;
    size_t index;
  };
  std::vector<SortKey> order;
  order.reserve(entries->size());
  for (size_t i = 0; i < entries->size(); ++i) {
    const ListingItem& item = (*entries)[i];
    order.push_back({item.entry.Dir, item.key(), i});
  }
  std::sort(order.begin(), order.end(), [](const SortKey& a, const SortKey& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  std::vector<fsEntry> out;
  out.reserve(order.size());
  for (const SortKey& key : order) out.push_back(std::move((*entries)[key.index].entry));
  return out;
}

}  // namespace server
