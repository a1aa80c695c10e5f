#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "http/handler.h"
#include "http/router.h"
#include "server/access.h"

namespace server {

// The program's one HTTP handler: the application folder, the access token, the version and
// the route table. Built once by New and only read afterwards, so no lock is needed.
class Server {
 public:
  // `port` is the listening port, which names the instance's own cookie (0: none).
  Server(std::string root, std::string token, std::string version, int port = 0);

  // The request entry: refuses names other than loopback ones, adds the token cookies when the
  // request carries the token, then routes.
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) const;

  const std::string& root() const { return root_; }

  // The guards and handlers are public so that tests can call them on in-memory requests.
  // Whether the request carries the access token in the header, the query or as bearer.
  bool tokenFromRequest(const http::Request& r) const;
  // The access guard in front of /api/ and /cgi-bin/.
  http::Handler authenticated(http::Handler next) const;
  // The cross-site check in front of the static files.
  http::Handler staticHandler(http::Handler next) const;

  void handleAPI(http::ResponseWriter& w, const http::Request& r) const;
  void handleInfo(http::ResponseWriter& w, const http::Request& r) const;
  void handleUtilities(http::ResponseWriter& w, const http::Request& r) const;

  // Command execution (exec.cpp).
  void handleExec(http::ResponseWriter& w, const http::Request& r) const;
  // The same command with its output sent as it comes, as lines of JSON.
  void handleExecStream(http::ResponseWriter& w, const http::Request& r) const;
  // File-system queries (fs_query.cpp).
  void handleFSList(http::ResponseWriter& w, const http::Request& r) const;
  void handleFSStat(http::ResponseWriter& w, const http::Request& r) const;
  void handleFSRead(http::ResponseWriter& w, const http::Request& r) const;
  // File-system changes (fs_change.cpp).
  void handleFSWrite(http::ResponseWriter& w, const http::Request& r) const;
  void handleFSMkdir(http::ResponseWriter& w, const http::Request& r) const;
  void handleFSDelete(http::ResponseWriter& w, const http::Request& r) const;
  void handleFSRename(http::ResponseWriter& w, const http::Request& r) const;
  // Scripts (cgi.cpp).
  void handleCGI(http::ResponseWriter& w, const http::Request& r) const;
  void handleNativeShell(http::ResponseWriter& w, const http::Request& r) const;

 private:
  std::string root_;     // the application folder, as settled at start
  Access access_;        // the access token and the cookies that carry it
  std::string version_;  // reported by /api/info
  http::Router mux_;     // the four routes
};

// Builds the server and registers its routes; `port` as for Server.
std::unique_ptr<Server> New(std::string root, std::string token, std::string version, int port = 0);

// Reads the first JSON value of the request body onto `fields`, reading at most `limit` body
// bytes (a negative limit: none). Returns the reader's error text on failure.
std::optional<std::string> readJSONBody(const http::Request& r, int64_t limit,
                                        std::span<const base::json::Field> fields);

// Replies with `status` and the JSON value `value` followed by a newline, as
// Content-Type: application/json.
void writeJSON(http::ResponseWriter& w, int status, const base::json::Writer& value);

// Replies with `status` and the error object {"error": message}.
void writeErr(http::ResponseWriter& w, int status, std::string_view message);

}  // namespace server
