#pragma once

// The connections being served, one entry each, so that ending the server can close the idle
// ones and wait for the busy ones, and so that descriptors running short close idle
// connections that never showed the token before anyone else's.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

namespace http {

class ConnectionTable;

// What a connection is doing.
enum class ConnectionState {
  kIdle,         // waiting for the first byte of a request head
  kReadingHead,  // a head has begun to arrive
  kHandling,     // a request is being answered
};

// One connection's place in the table: made right after accept, destroyed before the socket is
// closed (the table may shut the socket down while the entry lives, never after). Move-less.
class ConnectionEntry {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionEntry(ConnectionTable& table, int fd);
  ~ConnectionEntry();
  ConnectionEntry(const ConnectionEntry&) = delete;
  ConnectionEntry& operator=(const ConnectionEntry&) = delete;

  // Moves to `state`. False when the connection must close instead: the server is ending (and
  // `state` is not kHandling), or the table has already shut the socket down.
  bool Enter(ConnectionState state);
  // Notes that a request on this connection carried the token.
  void ShowedToken();

 private:
  friend class ConnectionTable;
  struct Slot {
    int fd;
    ConnectionState state = ConnectionState::kIdle;
    bool showedToken = false;
    bool shut = false;        // the table has shut the socket down
    Clock::time_point since;  // when the connection entered its state
  };
  ConnectionTable& table_;
  std::list<Slot>::iterator slot_;
};

// The table. One per process (Get); tests may make their own.
class ConnectionTable {
 public:
  static ConnectionTable& Get();

  // The number of connections in the table.
  size_t size() const;

  // Shuts down the idle connections and those still reading a head, and marks the table as
  // ending: from now on a connection that finishes its request, or enters a state but
  // kHandling, closes.
  void BeginEnd();
  // Waits until the table is empty or `deadline` passes; true when it is empty.
  bool WaitEmpty(std::chrono::steady_clock::time_point deadline);

  // Shuts down up to `count` connections that never showed the token and are idle or reading
  // a head, those longest in that state first. Returns how many it shut down.
  size_t CloseIdleUntrusted(size_t count);

 private:
  friend class ConnectionEntry;
  mutable std::mutex mu_;
  std::condition_variable_any emptied_;
  std::list<ConnectionEntry::Slot> slots_;  // guarded by mu_
  bool ending_ = false;                     // guarded by mu_
};

}  // namespace http
