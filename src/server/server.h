#pragma once

#include <memory>
#include <string>

#include "http/handler.h"
#include "http/router.h"
#include "server/access.h"
#include "server/sessions.h"
#include "server/watch_registry.h"

namespace server {

// The program's one HTTP handler: the application folder, the access token, the version and
// the route table. Built once by New and only read afterwards, so no lock is needed; the file
// watches the requests share and the table of sessions keep their own locks.
class Server {
 public:
  // `port` is the listening port, which names the instance's own cookie (0: none).
  Server(std::string root, std::string token, std::string version, int port = 0);

  // The request entry: refuses names other than loopback ones, adds the token cookies when the
  // request carries the token, then routes.
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) const;
  // Whether `r` asks for a file of the application, which ServeHTTP may answer on the server's
  // event loop (see http::FileServer).
  bool Quick(const http::Request& r) const;

 private:
  // The access guard in front of /api/ and /cgi-bin/.
  http::Handler authenticated(http::Handler next) const;

  std::string root_;     // the application folder, as settled at start
  Access access_;        // the access token and the cookies that carry it
  std::string version_;  // reported by /api/info
  // Commands started by /api/proc, behind their own lock; the routes below refer to them.
  std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
  // The inotify instance and the watches of /api/fs/watch, shared by its requests; the routes
  // below refer to it, so it is made before them and goes after them.
  std::unique_ptr<WatchRegistry> watches_ = std::make_unique<WatchRegistry>();
  http::Router router_;  // every route: the API's endpoints, the scripts, the static files
};

// Builds the server and registers its routes; `port` as for Server.
std::unique_ptr<Server> NewServer(std::string root, std::string token, std::string version,
                                  int port = 0);

}  // namespace server
