#include "server/server.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/log.h"
#include "base/path.h"
#include "http/mime.h"
#include "http/replies.h"
#include "http/static_files.h"
#include "server/api.h"

namespace server {
namespace {

constexpr std::string_view kCrossSite = "cross-site request rejected";
constexpr std::string_view kTokenRequired =
    "the cookie alone does not authorise a request opened from outside the application: open it "
    "from the application's page, or add the access token (X-QuoVenk-Token header, qv parameter "
    "or Authorization: Bearer)";

#if defined(__x86_64__)
constexpr std::string_view kPlatform = "linux/amd64";
#elif defined(__aarch64__)
constexpr std::string_view kPlatform = "linux/arm64";
#else
constexpr std::string_view kPlatform = "linux/unknown";
#endif

}  // namespace

Server::Server(std::string root, std::string token, std::string version, int port)
    : root_(std::move(root)), access_(std::move(token), port), version_(std::move(version)) {
  auto bind = [this](auto method) {
    return [this, method](http::ResponseWriter& w, const http::Request& r) { (this->*method)(w, r); };
  };
  mux_.Handle("/api/info", bind(&Server::handleInfo));
  mux_.Handle("/api/", authenticated(bind(&Server::handleAPI)));
  mux_.Handle("/cgi-bin/", authenticated(bind(&Server::handleCGI)));
  mux_.Handle("/", staticHandler(http::FileServer(root_)));
  // The system's table of file types is read now, at start, rather than by the first request.
  http::TypeByExtension("index.html");
}

std::unique_ptr<Server> New(std::string root, std::string token, std::string version, int port) {
  return std::make_unique<Server>(std::move(root), std::move(token), std::move(version), port);
}

void Server::ServeHTTP(http::ResponseWriter& w, const http::Request& r) const {
  // Links and resources of other origins learn nothing of the page that named them.
  w.header().Set("Referrer-Policy", "same-origin");
  // Before anything else, cookies included: a name that someone else's DNS resolves to the
  // loopback address would let that site's pages read every reply.
  if (!HostAllowed(r)) {
    writeErr(w, 403, "host not allowed: " + r.host);
    return;
  }
  if (tokenFromRequest(r)) {
    for (std::string& cookie : access_.Cookies()) w.header().Add("Set-Cookie", std::move(cookie));
    // A stored reply would be answered later without its cookie, or show the token to the cache.
    w.header().Set("Cache-Control", "no-store");
  }
  mux_.ServeHTTP(w, r);
}

bool Server::tokenFromRequest(const http::Request& r) const { return access_.TokenFromRequest(r); }

http::Handler Server::authenticated(http::Handler next) const {
  return [this, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    switch (access_.Judge(r)) {
      case Verdict::kAllowed:
        next(w, r);
        return;
      case Verdict::kCrossSite:
        writeErr(w, 403, kCrossSite);
        return;
      case Verdict::kTokenRequired:
        writeErr(w, 403, kTokenRequired);
        return;
      case Verdict::kUnauthorised:
        writeErr(w, 401, "missing or invalid quovenkHost token");
        return;
    }
  };
}

http::Handler Server::staticHandler(http::Handler next) const {
  return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    if (r.headers.Get("Sec-Fetch-Site") == "cross-site") {
      writeErr(w, 403, kCrossSite);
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

void Server::handleAPI(http::ResponseWriter& w, const http::Request& r) const {
  using Endpoint = void (Server::*)(http::ResponseWriter&, const http::Request&) const;
  static constexpr std::pair<std::string_view, Endpoint> kEndpoints[] = {
      {"/api/utilities", &Server::handleUtilities},
      {"/api/exec", &Server::handleExec},
      {"/api/exec/stream", &Server::handleExecStream},
      {"/api/fs/list", &Server::handleFSList},
      {"/api/fs/stat", &Server::handleFSStat},
      {"/api/fs/read", &Server::handleFSRead},
      {"/api/fs/write", &Server::handleFSWrite},
      {"/api/fs/mkdir", &Server::handleFSMkdir},
      {"/api/fs/delete", &Server::handleFSDelete},
      {"/api/fs/rename", &Server::handleFSRename},
  };
  w.header().Set("Cache-Control", "no-store");
  for (const auto& [path, endpoint] : kEndpoints) {
    if (r.path == path) {
      (this->*endpoint)(w, r);
      return;
    }
  }
  writeErr(w, 404, "unknown api route: " + r.path);
}

void Server::handleInfo(http::ResponseWriter& w, const http::Request&) const {
  const char* home = std::getenv("HOME");
  base::json::Writer j;
  j.BeginObject()
      .Key("homeDir").String(home ? home : "")
      .Key("name").String("quovenkHost")
      .Key("pid").Int(getpid())
      .Key("platform").String(kPlatform)
      .Key("quovenkDir").String(root_)
      .Key("version").String(version_)
      .EndObject();
  writeJSON(w, 200, j);
}

void Server::handleUtilities(http::ResponseWriter& w, const http::Request&) const {
  auto scripts = utilityScripts(root_);
  if (!scripts) {
    writeErr(w, 500, scripts.error());
    return;
  }
  std::sort(scripts->begin(), scripts->end());
  base::json::Writer j;
  j.BeginObject().Key("utilities").BeginArray();
  for (const auto& s : *scripts) j.String(s);
  j.EndArray().EndObject();
  writeJSON(w, 200, j);
}

std::optional<std::string> readJSONBody(const http::Request& r, int64_t limit,
                                        std::span<const base::json::Field> fields) {
  if (limit >= 0) r.body.SetLimit(limit);
  // The declared length lets a large body land in one buffer.
  int64_t hint = r.contentLength > 0 ? r.contentLength : 0;
  if (limit >= 0) hint = std::min(hint, limit);
  auto text = base::json::ReadFirstValue([&](std::span<char> buf) { return r.body.Read(buf); },
                                         static_cast<size_t>(hint));
  if (!text) return text.error();
  return base::json::Decode(std::move(*text), fields);
}

void writeJSON(http::ResponseWriter& w, int status, const base::json::Writer& value) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // Written in two pieces rather than copied, since a reply can be large.
  if (!w.Write(value.str()) || !w.Write("\n")) {
    base::Log("quovenkHost: encode response: write failed");
  }
}

void writeErr(http::ResponseWriter& w, int status, std::string_view message) {
  base::json::Writer j;
  j.BeginObject().Key("error").String(message).EndObject();
  writeJSON(w, status, j);
}

}  // namespace server
