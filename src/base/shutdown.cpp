#include "base/shutdown.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

namespace base {
namespace {

// The hooks, keyed by registration order.
struct Registry {
  std::mutex mu;
  std::map<uint64_t, std::function<void()>> hooks;  // guarded by mu
  uint64_t nextId = 1;                              // guarded by mu
  std::atomic<bool> ending{false};
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: hooks may go after static teardown
  return *r;
}

}  // namespace

ShutdownHook& ShutdownHook::operator=(ShutdownHook&& other) noexcept {
  if (this != &other) {
    ShutdownHook old(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ShutdownHook::~ShutdownHook() {
  if (id_ == 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.hooks.erase(id_);
}

ShutdownHook OnShutdown(std::function<void()> hook) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.ending.load()) {
    hook();
    return ShutdownHook();
  }
  uint64_t id = r.nextId++;
  r.hooks.emplace(id, std::move(hook));
  return ShutdownHook(id);
}

void BeginShutdown() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.ending.exchange(true)) return;
  for (auto& [id, hook] : r.hooks) hook();
}

bool ShuttingDown() { return registry().ending.load(); }

sigset_t EndSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void BlockEndSignals() {
  sigset_t set = EndSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForEndSignal() {
  sigset_t set = EndSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace base
