#include "http/connection_table.h"

#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace http {

ConnectionEntry::ConnectionEntry(ConnectionTable& table, int fd) : table_(table) {
  std::lock_guard lock(table_.mu_);
  table_.slots_.push_back(Slot{.fd = fd, .since = Clock::now()});
  slot_ = std::prev(table_.slots_.end());
  if (table_.ending_) {
    ::shutdown(fd, SHUT_RDWR);
    slot_->shut = true;
  }
}

ConnectionEntry::~ConnectionEntry() {
  std::lock_guard lock(table_.mu_);
  table_.slots_.erase(slot_);
  if (table_.slots_.empty()) table_.emptied_.notify_all();
}

bool ConnectionEntry::Enter(ConnectionState state) {
  std::lock_guard lock(table_.mu_);
  if (slot_->shut) return false;
  if (table_.ending_ && state != ConnectionState::kHandling) return false;
  if (slot_->state != state) slot_->since = Clock::now();
  slot_->state = state;
  return true;
}

void ConnectionEntry::ShowedToken() {
  std::lock_guard lock(table_.mu_);
  slot_->showedToken = true;
}

ConnectionTable& ConnectionTable::Get() {
  static ConnectionTable* table = new ConnectionTable;  // never destroyed: threads end late
  return *table;
}

size_t ConnectionTable::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

void ConnectionTable::BeginEnd() {
  std::lock_guard lock(mu_);
  ending_ = true;
  for (auto& slot : slots_) {
    if (slot.state != ConnectionState::kHandling && !slot.shut) {
      ::shutdown(slot.fd, SHUT_RDWR);
      slot.shut = true;
    }
  }
}

bool ConnectionTable::WaitEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return emptied_.wait_until(lock, deadline, [this] { return slots_.empty(); });
}

size_t ConnectionTable::CloseIdleUntrusted(size_t count) {
  std::lock_guard lock(mu_);
  std::vector<ConnectionEntry::Slot*> idle;
  for (auto& slot : slots_) {
    if (!slot.showedToken && !slot.shut && slot.state != ConnectionState::kHandling) {
      idle.push_back(&slot);
    }
  }
  count = std::min(count, idle.size());
  std::partial_sort(idle.begin(), idle.begin() + static_cast<ptrdiff_t>(count), idle.end(),
                    [](auto* a, auto* b) { return a->since < b->since; });
  for (size_t i = 0; i < count; ++i) {
    ::shutdown(idle[i]->fd, SHUT_RDWR);
    idle[i]->shut = true;
  }
  return count;
}

}  // namespace http
