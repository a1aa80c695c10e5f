#include "http/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "http/date.h"
#include "http/file_responder.h"
#include "http/replies.h"

namespace http {
namespace {

// The largest file answered on the event loop.
constexpr off_t kLoopFileSize = 16 * 1024;

void writeFsError(ResponseWriter& w, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      ReplyError(w, "404 page not found", 404);
      return;
    case EACCES:
    case EPERM:
      ReplyError(w, "403 Forbidden", 403);
      return;
    default:
      ReplyError(w, "500 Internal Server Error", 500);
  }
}

// Opens for reading without waiting, with the status in `st`: a named pipe with no writer must
// not hold the request. Anything but a regular file or a folder (where the flag changes nothing)
// is made blocking again for the reads that follow.
std::expected<base::UniqueFd, int> openForReading(const std::string& path, struct stat& st) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(errno);
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  // Nothing but O_NONBLOCK was set among the status flags, so clearing them all is one call.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) ::fcntl(fd.get(), F_SETFL, 0);
  return fd;
}

// One path segment made safe for a relative URL: everything but unreserved characters and a
// few harmless sub-delimiters is percent-encoded, ":" included so that "a:b" never reads as a
// scheme.
std::string escapeSegment(std::string_view s) { return base::PercentEncode(s, "-._~!$()*+,;=@"); }

std::string withQuery(std::string location, const Request& r) {
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  return location;
}

struct ListedEntry {
  std::string name;
  bool dir;
};

// The directory's entries, links followed to tell directories apart.
std::expected<std::vector<ListedEntry>, base::Error> readEntries(int dirFd) {
  auto names = base::ReadDirAt(dirFd);
  if (!names) return std::unexpected(names.error());
  std::vector<ListedEntry> entries;
  entries.reserve(names->size());
  for (base::DirEntry& e : *names) {
    bool isDir = e.type == DT_DIR;
    if (e.type == DT_LNK || e.type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(dirFd, e.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(e.name), isDir});
  }
  std::sort(entries.begin(), entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return entries;
}

void serveListing(ResponseWriter& w, const Request& r, int dirFd, int64_t modTime) {
  if (modTime != 0) w.header().Set("Last-Modified", HttpDate(modTime));
  if (AnswerPreconditions(w, r, modTime)) return;
  auto entries = readEntries(dirFd);
  if (!entries) {
    writeFsError(w, entries.error().errnum);
    return;
  }
  std::string title = HtmlEscape(r.path);
  std::string page =
      "<!doctype html>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n<title>" +
      title + "</title>\n<h1>" + title + "</h1>\n<ul>\n";
  for (const auto& e : *entries) {
    std::string shown = e.name + (e.dir ? "/" : "");
    page += "<li><a href=\"" + escapeSegment(e.name) + (e.dir ? "/" : "") + "\">" +
            HtmlEscape(shown) + "</a></li>\n";
  }
  page += "</ul>\n";
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Content-Length", std::to_string(page.size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") w.Write(page);
}

void serveFile(ResponseWriter& w, const Request& r, const std::string& root) {
  // The files are served, never changed: a method that would change one must not look as if
  // it had (an upload tool would report success for nothing written).
  if (r.method == "PUT" || r.method == "DELETE" || r.method == "PATCH") {
    w.header().Set("Allow", "GET, HEAD");
    ReplyError(w, "405 method not allowed", 405);
    return;
  }
  std::string_view url = r.path;
  // A NUL would cut the name short on its way to the system.
  if (url.find('\0') != std::string_view::npos) {
    ReplyError(w, "404 page not found", 404);
    return;
  }
  if (url.ends_with("/index.html")) {
    ReplyRedirect(w, r, withQuery("./", r), 301);
    return;
  }
  std::string rooted;
  if (!url.starts_with('/')) rooted = "/";
  rooted += url;
  std::string name = base::CleanPath(rooted);
  std::string full = (root.empty() ? "." : root) + name;

  struct stat st;
  auto fd = openForReading(full, st);
  if (!fd) {
    writeFsError(w, fd.error());
    return;
  }

  if (!S_ISDIR(st.st_mode)) {
    if (url.ends_with('/')) {
      ReplyRedirect(w, r, withQuery("../" + escapeSegment(base::BaseName(url)), r), 301);
      return;
    }
    // The event loop takes small regular files; anything else may wait (a pipe, a device) or
    // write for long.
    if (r.leaveLoop && !(S_ISREG(st.st_mode) && st.st_size <= kLoopFileSize)) {
      r.leaveLoop();
      return;
    }
    ServeContent(w, r, name, st.st_mtim.tv_sec, fd->get(), st);
    return;
  }

  if (!url.ends_with('/')) {
    ReplyRedirect(w, r, withQuery(escapeSegment(base::BaseName(url)) + "/", r), 301);
    return;
  }
  if (r.leaveLoop) {
    r.leaveLoop();
    return;
  }
  std::string indexPath = full + (full.ends_with('/') ? "" : "/") + "index.html";
  struct stat ist;
  if (auto index = openForReading(indexPath, ist)) {
    if (!S_ISDIR(ist.st_mode)) {
      ServeContent(w, r, "index.html", ist.st_mtim.tv_sec, index->get(), ist);
      return;
    }
  }
  serveListing(w, r, fd->get(), st.st_mtim.tv_sec);
}

}  // namespace

Handler FileServer(std::string root) {
  return [root = std::move(root)](ResponseWriter& w, const Request& r) { serveFile(w, r, root); };
}

}  // namespace http
