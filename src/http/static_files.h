#pragma once

#include <string>

#include "http/handler.h"

namespace http {

// Serves the files below `root`. The whole (decoded) request path names an entry below it,
// cleaned again so that no request reaches above it; links are followed and dot files served.
// A directory named without its trailing slash, a path ending in "/index.html" and a file named
// with a trailing slash are redirected (301, relative Location, query kept). A directory is
// shown by its index.html, else by a generated HTML listing. Files go through ServeContent.
// Failures are plain-text pages: 404 "404 page not found", 403 "403 Forbidden",
// 500 "500 Internal Server Error". PUT, DELETE and PATCH get 405 "405 method not allowed" with
// "Allow: GET, HEAD", whatever the path; every other method is served like GET. On the event
// loop (Request::leaveLoop set), only regular files of up to 16 KiB are answered; for anything
// else it leaves the loop before writing.
Handler FileServer(std::string root);

}  // namespace http
