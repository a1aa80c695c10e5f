#pragma once

#include <memory>
#include <string>

#include "http/handler.h"
#include "http/router.h"
#include "server/access.h"
#include "server/sessions.h"

namespace server {

// The program's one HTTP handler: the application folder, the access token, the version and
// the route table. Built once by New and only read afterwards, so no lock is needed, except for
// the table of sessions, which has its own.
class Server {
 public:
  // `port` is the listening port, which names the instance's own cookie (0: none).
  Server(std::string root, std::string token, std::string version, int port = 0);

  // The request entry: refuses names other than loopback ones, adds the token cookies when the
  // request carries the token, then routes.
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) const;

  // Kills the process group of every running session and refuses new ones: for the server's
  // end. The destructor does the same and also waits for the sessions' runs to be collected.
  void EndSessions() { sessions_->KillAll(); }

 private:
  // The access guard in front of /api/ and /cgi-bin/.
  http::Handler authenticated(http::Handler next) const;

  std::string root_;     // the application folder, as settled at start
  Access access_;        // the access token and the cookies that carry it
  std::string version_;  // reported by /api/info
  // Commands started by /api/proc: the one thing that changes after start, behind its own lock.
  std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
  http::Router mux_;  // every route: the API's endpoints, the scripts, the static files
};

// Builds the server and registers its routes; `port` as for Server.
std::unique_ptr<Server> New(std::string root, std::string token, std::string version, int port = 0);

}  // namespace server
