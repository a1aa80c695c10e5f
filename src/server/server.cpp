#include "server/server.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/log.h"
#include "base/path.h"
#include "http/mime.h"
#include "http/static_files.h"
#include "server/api.h"

namespace server {
namespace {

constexpr std::string_view kCookieName = "quovenk_host";
constexpr std::string_view kCrossSite = "cross-site request rejected";

#if defined(__x86_64__)
constexpr std::string_view kPlatform = "linux/amd64";
#elif defined(__aarch64__)
constexpr std::string_view kPlatform = "linux/arm64";
#else
constexpr std::string_view kPlatform = "linux/unknown";
#endif

// Whether `a` and `b` are equal, looking at every byte whatever the first difference.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool isCookieOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) ||
         (c >= 0x3C && c <= 0x5B) || (c >= 0x5D && c <= 0x7E) || c == ' ' || c == ',';
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of the first well-formed cookie called `name` in the request's Cookie headers.
std::optional<std::string_view> firstCookie(const http::Request& r, std::string_view name) {
  for (std::string_view line : r.headers.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = trimBlanks(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (!std::all_of(value.begin(), value.end(),
                       [](char c) { return isCookieOctet(static_cast<unsigned char>(c)); })) {
        continue;
      }
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

Server::Server(std::string root, std::string token, std::string version)
    : root_(std::move(root)), token_(std::move(token)), version_(std::move(version)) {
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

std::unique_ptr<Server> New(std::string root, std::string token, std::string version) {
  return std::make_unique<Server>(std::move(root), std::move(token), std::move(version));
}

void Server::ServeHTTP(http::ResponseWriter& w, const http::Request& r) const {
  if (tokenFromRequest(r)) {
    w.header().Add("Set-Cookie",
                   std::string(kCookieName) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Lax");
  }
  mux_.ServeHTTP(w, r);
}

bool Server::tokenMatches(std::string_view candidate) const {
  return !candidate.empty() && constantTimeEqual(candidate, token_);
}

bool Server::tokenFromRequest(const http::Request& r) const {
  // The first non-empty source decides alone.
  std::string candidate(r.headers.Get("X-QuoVenk-Token"));
  if (candidate.empty()) candidate = r.QueryValue("qv");
  if (candidate.empty()) {
    std::string_view auth = r.headers.Get("Authorization");
    if (auth.size() >= 7 && auth.substr(0, 7) == "Bearer ") candidate = auth.substr(7);
  }
  return tokenMatches(candidate);
}

http::Handler Server::authenticated(http::Handler next) const {
  return [this, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    std::string_view site = r.headers.Get("Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin" && site != "none") {
      writeErr(w, 403, kCrossSite);
      return;
    }
    if (tokenFromRequest(r)) {
      next(w, r);
      return;
    }
    if (auto cookie = firstCookie(r, kCookieName); cookie && tokenMatches(*cookie)) {
      next(w, r);
      return;
    }
    writeErr(w, 401, "missing or invalid quovenkHost token");
  };
}

http::Handler Server::staticHandler(http::Handler next) const {
  return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    if (r.headers.Get("Sec-Fetch-Site") == "cross-site") {
      writeErr(w, 403, kCrossSite);
      return;
    }
    // Unclean paths are redirected as sent, so an escaped slash keeps its ".." past that
    // ("/x/..%2Fcgi-bin/run.sh") and the route, chosen before cleaning, is this one. Cleaned,
    // such a path names the scripts, whose sources and listing only the token may open.
    if (std::string clean = base::CleanPath(r.path);
        clean == "/cgi-bin" || clean.starts_with("/cgi-bin/")) {
      http::Error(w, "404 page not found", 404);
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
