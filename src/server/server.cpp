#include "server/server.h"

#include "base/path.h"
#include "http/mime.h"
#include "http/replies.h"
#include "http/static_files.h"
#include "server/cgi.h"
#include "server/endpoint.h"
#include "server/exec.h"
#include "server/fs_copy.h"
#include "server/fs_delete.h"
#include "server/fs_list.h"
#include "server/fs_mkdir.h"
#include "server/fs_read.h"
#include "server/fs_rename.h"
#include "server/fs_stat.h"
#include "server/fs_upload.h"
#include "server/fs_watch.h"
#include "server/fs_write.h"
#include "server/info.h"
#include "server/proc.h"
#include "server/utilities.h"

namespace server {
namespace {

constexpr std::string_view kCrossSite = "cross-site request rejected";
constexpr std::string_view kTokenRequired =
    "the cookie alone does not authorise a request opened from outside the application: open it "
    "from the application's page, or add the access token (X-QuoVenk-Token header, qv parameter "
    "or Authorization: Bearer)";

// The cross-site check in front of the static files.
http::Handler staticHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    if (r.headers.Get("Sec-Fetch-Site") == "cross-site") {
      writeError(w, 403, kCrossSite);
      return;
    }
    // Files are revalidated on every use, so an edited file is seen at once and the printed URL
    // always reaches the server (a cached page would come without its cookie). A reply that
    // carries the token keeps its stricter no-store.
    if (!w.header().Has("Cache-Control")) w.header().Set("Cache-Control", "no-cache");
    // Unclean paths are redirected as sent, so an escaped slash keeps its ".." past that
    // ("/x/..%2Fcgi-bin/run.sh") and the route, chosen before cleaning, is this one. Cleaned,
    // such a path names the scripts, whose sources and listing only the token may open.
    if (std::string clean = base::CleanPath(r.path);
        clean == "/cgi-bin" || clean.starts_with("/cgi-bin/")) {
      http::ReplyError(w, "404 page not found", 404);
      return;
    }
    next(w, r);
  };
}

}  // namespace

Server::Server(std::string root, std::string token, std::string version, int port)
    : root_(std::move(root)), access_(std::move(token), port), version_(std::move(version)) {
  // Each endpoint of the API is one line: its path and its handler. Every path below /api/ but
  // /api/info needs the token.
  const std::pair<std::string, http::Handler> kAPI[] = {
      {"/api/utilities",
       JSONEndpoint(Methods::kAny,
                    [root = root_](const http::Request&) { return Utilities(root); })},
      {"/api/exec", ExecEndpoint(root_)},
      {"/api/exec/stream", ExecStreamEndpoint(root_)},
      {"/api/proc", ProcEndpoint(root_, sessions_)},
      {"/api/proc/", ProcItemEndpoint(sessions_)},
      {"/api/fs/list",
       JSONEndpoint(Methods::kAny,
                    [root = root_](const http::Request& r) { return FSList(root, r); })},
      {"/api/fs/stat", JSONEndpoint(Methods::kAny, FSStat)},
      {"/api/fs/read", StreamingEndpoint(FSRead)},
      {"/api/fs/write", FSWriteEndpoint()},
      {"/api/fs/upload", FSUploadEndpoint()},
      {"/api/fs/mkdir", FSMkdirEndpoint()},
      {"/api/fs/delete", FSDeleteEndpoint()},
      {"/api/fs/rename", FSRenameEndpoint()},
      {"/api/fs/copy", FSCopyEndpoint()},
      {"/api/fs/watch", FSWatchEndpoint(*watches_, root_)},
      {"/api/", StreamingEndpoint([](http::ResponseWriter& w, const http::Request& r) {
         writeError(w, 404, "unknown api route: " + r.path);
       })},
  };
  for (const auto& [path, handler] : kAPI) router_.Handle(path, authenticated(handler));
  router_.Handle("/api/info",
                 [root = root_, version = version_](http::ResponseWriter& w, const http::Request&) {
                   writeJSON(w, 200, Info(root, version));
                 });
  router_.Handle("/cgi-bin/", authenticated(CGIEndpoint(root_, access_)));
  router_.Handle("/", staticHandler(http::FileServer(root_)));
  // The system's table of file types is read now, at start, rather than by the first request.
  http::TypeByExtension("index.html");
}

std::unique_ptr<Server> NewServer(std::string root, std::string token, std::string version,
                                  int port) {
  return std::make_unique<Server>(std::move(root), std::move(token), std::move(version), port);
}

void Server::ServeHTTP(http::ResponseWriter& w, const http::Request& r) const {
  // Links and resources of other origins learn nothing of the page that named them.
  w.header().Set("Referrer-Policy", "same-origin");
  // Before anything else, cookies included: a name that someone else's DNS resolves to the
  // loopback address would let that site's pages read every reply.
  if (!HostAllowed(r)) {
    writeError(w, 403, "host not allowed: " + r.host);
    return;
  }
  // A connection that proved the token, even for a file that needs none, is among the last to
  // be closed when descriptors run short.
  const bool carriesToken = access_.TokenFromRequest(r);
  if (r.showedToken && (carriesToken || access_.CookieFromRequest(r))) r.showedToken();
  if (carriesToken) {
    for (std::string& cookie : access_.Cookies()) w.header().Add("Set-Cookie", std::move(cookie));
    // A stored reply would be answered later without its cookie, or show the token to the cache.
    w.header().Set("Cache-Control", "no-store");
  }
  router_.ServeHTTP(w, r);
}

bool Server::Quick(const http::Request& r) const {
  // The files of the application, which the file server answers on the loop when they are
  // small; the API and the scripts never are, and a path that is not clean is redirected by
  // the router first.
  const std::string& path = r.path;
  return !path.starts_with("/api") && !path.starts_with("/cgi-bin") &&
         base::CleanPath(path) == path;
}

http::Handler Server::authenticated(http::Handler next) const {
  return [this, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    switch (access_.Judge(r)) {
      case Verdict::kAllowed:
        next(w, r);
        return;
      case Verdict::kCrossSite:
        writeError(w, 403, kCrossSite);
        return;
      case Verdict::kTokenRequired:
        writeError(w, 403, kTokenRequired);
        return;
      case Verdict::kUnauthorised:
        // A client that knows a scheme named here can answer with the token (git, for one,
        // asks its credential helper for a password on Basic).
        for (std::string& challenge : Challenges(r)) {
          w.header().Add("WWW-Authenticate", std::move(challenge));
        }
        writeError(w, 401, "missing or invalid quovenkHost token");
        return;
    }
  };
}

}  // namespace server
