#include "http/router.h"

#include "base/path.h"
#include "http/replies.h"

namespace http {
namespace {

std::string withQuery(std::string path, const Request& r) {
  if (!r.rawQuery.empty()) path += "?" + r.rawQuery;
  return path;
}

}  // namespace

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p;
  p.reserve(path.size() + 1);
  if (path[0] != '/') p += '/';
  p += path;
  std::string clean = base::CleanPath(p);
  if (p.back() == '/' && clean != "/") clean += '/';
  return clean;
}

void Router::Handle(std::string pattern, Handler handler) {
  routes_.emplace_back(std::move(pattern), std::move(handler));
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  std::string clean = CleanRequestPath(r.rawPath);
  if (clean != r.rawPath) {
    ReplyRedirect(w, r, withQuery(clean, r), 307);
    return;
  }
  const Handler* best = nullptr;
  size_t bestLen = 0;
  bool subtreeRoot = false;  // path + "/" is a subtree pattern
  for (const auto& [pattern, handler] : routes_) {
    bool subtree = pattern.back() == '/';
    bool hit = subtree ? r.path.starts_with(pattern) : r.path == pattern;
    if (hit && pattern.size() > bestLen) {
      best = &handler;
      bestLen = pattern.size();
    }
    if (subtree && r.path.size() + 1 == pattern.size() && pattern.starts_with(r.path)) {
      subtreeRoot = true;
    }
  }
  bool exact = best != nullptr && bestLen == r.path.size();
  if (subtreeRoot && !exact) {
    ReplyRedirect(w, r, withQuery(r.rawPath + "/", r), 307);
    return;
  }
  if (best == nullptr) {
    ReplyError(w, "404 page not found", 404);
    return;
  }
  (*best)(w, r);
}

}  // namespace http
