#pragma once

#include <string>
#include <utility>
#include <vector>

#include "http/handler.h"

namespace http {

// Routes by path alone. A pattern ending in "/" covers that path and everything below it;
// any other pattern covers only itself; the longest matching pattern wins. Paths that are not
// in clean form, and subtree roots named without their slash, are answered with a
// 307 redirect by the router itself.
class Router {
 public:
  void Handle(std::string pattern, Handler handler);
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// The clean form of a request path: "/" prefixed, runs of slashes folded, "." and ".."
// resolved, a trailing slash kept.
std::string CleanRequestPath(std::string_view path);

}  // namespace http
