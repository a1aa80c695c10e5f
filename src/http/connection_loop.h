#pragma once

// One thread that holds connections between requests and answers the quick ones itself (small
// static files), so that a burst of them costs no thread wake-up each. A connection whose
// request is anything else leaves the loop for a thread of its own and stays there.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/fd.h"
#include "http/connection.h"
#include "http/handler.h"

namespace http {

class ConnectionLoop {
 public:
  // Starts a thread for a connection that leaves the loop; throws when it cannot.
  using HandOff = std::function<void(base::UniqueFd fd, std::string remoteAddr,
                                     ConnectionCarry carry)>;

  ConnectionLoop(std::shared_ptr<const Handler> handler, QuickTest quick, HandOff handOff,
                 const ConnectionOptions& options = {});
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Whether the loop could be set up (an epoll instance and its wake-up descriptor).
  bool ok() const { return epoll_ && wake_; }

  // Gives the loop a connection just accepted; any thread.
  void Adopt(base::UniqueFd fd, std::string remoteAddr);

  // Serves until the server has begun to end and the loop holds no connection.
  void Run();

 private:
  struct Connection;

  void takeAdopted();
  // Reads what the connection sent and answers it, or hands it off, or closes it.
  void serve(Connection& c);
  // The connection leaves the loop for a thread of its own, with what it carries.
  void handOff(Connection& c, ConnectionCarry carry);
  void close(Connection& c);
  // Closes the connections whose first byte did not come in time.
  void closeLate(std::chrono::steady_clock::time_point now);

  std::shared_ptr<const Handler> handler_;
  QuickTest quick_;
  HandOff handOff_;
  ConnectionOptions options_;
  base::UniqueFd epoll_;
  base::UniqueFd wake_;  // an eventfd: adopted connections are waiting

  std::mutex mu_;
  std::vector<std::pair<base::UniqueFd, std::string>> adopted_;  // guarded by mu_

  // By descriptor; the loop thread's own, as is the buffer that reads them.
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace http
