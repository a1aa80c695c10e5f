#include "http/connection_table.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "base/fd.h"

namespace http {
namespace {

// A connection's two ends; the server's end is in the table while the entry lives.
struct Pair {
  Pair(ConnectionTable& table) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server.Reset(fds[0]);
    client.Reset(fds[1]);
    entry = std::make_unique<ConnectionEntry>(table, server.get());
  }
  // Whether the table shut the server's end down: the client then reads end of file.
  bool Closed() const {
    char c;
    return ::recv(client.get(), &c, 1, MSG_DONTWAIT) == 0;
  }
  base::UniqueFd server;
  base::UniqueFd client;
  std::unique_ptr<ConnectionEntry> entry;  // before `server` closes
  ~Pair() { entry.reset(); }
};

TEST(ConnectionTableTest, ShortOfDescriptorsTheOldestIdleStrangersGoFirst) {
  ConnectionTable table;
  Pair trusted(table), oldest(table), reading(table), busy(table), newest(table);
  trusted.entry->ShowedToken();
  ASSERT_TRUE(reading.entry->Enter(ConnectionState::kReadingHead));
  ASSERT_TRUE(busy.entry->Enter(ConnectionState::kHandling));

  EXPECT_EQ(table.CloseIdleUntrusted(1), 1u);
  EXPECT_TRUE(oldest.Closed());
  EXPECT_FALSE(reading.Closed());
  EXPECT_FALSE(newest.Closed());
  EXPECT_FALSE(oldest.entry->Enter(ConnectionState::kIdle));

  // Never one that showed the token or is answering a request.
  EXPECT_EQ(table.CloseIdleUntrusted(10), 2u);
  EXPECT_TRUE(reading.Closed());
  EXPECT_TRUE(newest.Closed());
  EXPECT_FALSE(trusted.Closed());
  EXPECT_FALSE(busy.Closed());
  EXPECT_EQ(table.size(), 5u);
}

TEST(ConnectionTableTest, TheEndClosesAllButTheBusyAndWaitsForThem) {
  ConnectionTable table;
  auto idle = std::make_unique<Pair>(table);
  auto busy = std::make_unique<Pair>(table);
  idle->entry->ShowedToken();
  ASSERT_TRUE(busy->entry->Enter(ConnectionState::kHandling));
  table.BeginEnd();
  EXPECT_TRUE(idle->Closed());
  EXPECT_FALSE(busy->Closed());
  // The busy one finishes its reply but takes no next request.
  EXPECT_FALSE(busy->entry->Enter(ConnectionState::kIdle));
  {
    Pair late(table);
    EXPECT_TRUE(late.Closed());
  }
  EXPECT_FALSE(table.WaitEmpty(std::chrono::steady_clock::now()));
  idle.reset();
  busy.reset();
  EXPECT_TRUE(table.WaitEmpty(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

}  // namespace
}  // namespace http
