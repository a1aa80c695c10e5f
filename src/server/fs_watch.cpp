#include "server/fs_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/fs.h"
#include "base/json_writer.h"
#include "base/shutdown.h"
#include "server/endpoint.h"
#include "server/limits.h"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

// How long the first half of a rename waits for its second before it counts as a move out.
// The kernel queues both halves in one call, so this only bridges a read that fell between.
constexpr auto kMovePairWait = std::chrono::milliseconds(10);

// One line of the stream, its members in this order.
struct watchEvent {
  std::string_view event;  // created, modified, deleted, moved, attrib
  std::string_view path;
  std::optional<std::string_view> to;  // moved only
  bool dir = false;
  bool closed = false;  // modified only: the writer closed the file
};

void appendEvent(std::string& out, const watchEvent& e) {
  base::json::Writer j;
  j.BeginObject().Key("event").String(e.event).Key("path").String(e.path);
  if (e.to) j.Key("to").String(*e.to);
  j.Key("dir").Bool(e.dir);
  if (e.closed) j.Key("closed").Bool(true);
  j.EndObject();
  out += j.str();
  out += '\n';
}

void appendLine(std::string& out, std::string_view event) {
  base::json::Writer j;
  j.BeginObject().Key("event").String(event).EndObject();
  out += j.str();
  out += '\n';
}

void appendLimit(std::string& out, std::string_view limit, int64_t value) {
  base::json::Writer j;
  j.BeginObject()
      .Key("event")
      .String("limit")
      .Key("limit")
      .String(limit)
      .Key("value")
      .Int(value)
      .EndObject();
  out += j.str();
  out += '\n';
}

// `dir` as the client named it, joined with an entry's name.
std::string join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.ends_with('/')) p += '/';
  p += name;
  return p;
}

// Whether `path` is `dir` or lies below it.
bool within(std::string_view path, std::string_view dir) {
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() &&
                         (dir.ends_with('/') || path[dir.size()] == '/'));
}

// The kernel's per-user number of watches, for the limit line; 0 when it cannot be read.
int64_t userWatchLimit() {
  auto text = base::ReadSmallFile("/proc/sys/fs/inotify/max_user_watches", 64);
  int64_t n = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), n);
  return n;
}

// The state of one stream: which folder each watch is, and what waits to be sent (merged
// modifications, the first half of a rename).
class watchStream {
 public:
  watchStream(WatchRegistry::Subscription& sub, std::string root, bool recursive)
      : sub_(sub), root_(std::move(root)), recursive_(recursive) {}

  // Watches the folder, and with `recursive` every folder below it. Lines for limits met on
  // the way go to `out`. Fails when the folder itself cannot be watched.
  std::expected<void, base::Error> Start(std::string& out) {
    auto wd = sub_.Add(root_, /*followLinks=*/true);
    if (!wd) return std::unexpected(wd.error());
    rootWd_ = *wd;
    dirs_[rootWd_] = root_;
    if (recursive_) watchBelow(root_, /*report=*/false, out);
    return {};
  }

  // Turns a batch into lines.
  void Handle(WatchRegistry::Batch batch, std::string& out) {
    for (const base::InotifyEvent& e : batch.events) {
      if (gone_) return;
      handle(e, out);
    }
    if (batch.overflowed && !gone_) {
      pendingMove_.reset();
      mods_.clear();
      appendLine(out, "overflow");
      resync(out);
    }
  }

  // Sends what has waited long enough: merged modifications, a rename's lone first half.
  void Tick(std::string& out) {
    const Clock::time_point now = Clock::now();
    if (pendingMove_ && now >= pendingMove_->at + kMovePairWait) movedOut(out);
    for (auto it = mods_.begin(); it != mods_.end();) {
      if (now < it->second.sent + kWatchMergeInterval) {
        ++it;
      } else if (it->second.pending) {
        appendEvent(out, {.event = "modified", .path = it->first});
        it->second = {.sent = now, .pending = false};
        ++it;
      } else {
        it = mods_.erase(it);
      }
    }
  }

  // How long until Tick has something to send; negative: nothing waits.
  std::chrono::milliseconds NextWait() const {
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (pendingMove_) consider(pendingMove_->at + kMovePairWait);
    for (const auto& [path, m] : mods_) {
      if (m.pending) consider(m.sent + kWatchMergeInterval);
    }
    if (!next) return std::chrono::milliseconds(-1);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  // Whether the watched folder is gone; the stream then ends.
  bool gone() const { return gone_; }

 private:
  // A modification already sent, and whether more came since.
  struct modification {
    Clock::time_point sent;
    bool pending = false;
  };
  // The first half of a rename, waiting for its second.
  struct moveFrom {
    uint32_t cookie = 0;
    std::string path;
    bool dir = false;
    Clock::time_point at;
  };

  void handle(const base::InotifyEvent& e, std::string& out) {
    auto dir = dirs_.find(e.wd);
    if (dir == dirs_.end()) return;  // a watch given up a moment ago
    if (e.name.empty()) {
      handleSelf(e, out);
      return;
    }
    const std::string path = join(dir->second, e.name);
    const bool isDir = (e.mask & IN_ISDIR) != 0;
    const bool pairs = (e.mask & IN_MOVED_TO) && pendingMove_ && pendingMove_->cookie == e.cookie;
    if (pendingMove_ && !pairs) movedOut(out);
    if (e.mask & IN_MODIFY) {
      modified(path, out);
      return;
    }
    if (e.mask & IN_CLOSE_WRITE) {
      // Stands for any modification still merged, and is never merged away itself.
      mods_.erase(path);
      appendEvent(out, {.event = "modified", .path = path, .closed = true});
      return;
    }
    // Whatever else happens to a file comes after its last modification.
    flushModification(path, out);
    if (e.mask & IN_CREATE) {
      appendEvent(out, {.event = "created", .path = path, .dir = isDir});
      if (isDir && recursive_) watchBelow(path, /*report=*/true, out);
    } else if (e.mask & IN_DELETE) {
      appendEvent(out, {.event = "deleted", .path = path, .dir = isDir});
    } else if (e.mask & IN_ATTRIB) {
      appendEvent(out, {.event = "attrib", .path = path, .dir = isDir});
    } else if (e.mask & IN_MOVED_FROM) {
      pendingMove_ = moveFrom{.cookie = e.cookie, .path = path, .dir = isDir, .at = Clock::now()};
    } else if (e.mask & IN_MOVED_TO) {
      if (pairs) {
        appendEvent(out, {.event = "moved", .path = pendingMove_->path, .to = path, .dir = isDir});
        if (isDir) renameBelow(pendingMove_->path, path);
        pendingMove_.reset();
      } else {
        appendEvent(out, {.event = "created", .path = path, .dir = isDir});
        if (isDir && recursive_) watchBelow(path, /*report=*/true, out);
      }
    }
  }

  // Events of a watched folder itself; its entries' events come from its parent.
  void handleSelf(const base::InotifyEvent& e, std::string& out) {
    if (e.wd == rootWd_ && (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) {
      goneNow(out);
    } else if (e.wd == rootWd_ && (e.mask & IN_ATTRIB)) {
      appendEvent(out, {.event = "attrib", .path = root_, .dir = true});
    } else if (e.mask & IN_IGNORED) {
      dirs_.erase(e.wd);
    }
  }

  void goneNow(std::string& out) {
    if (pendingMove_) movedOut(out);
    appendLine(out, "gone");
    gone_ = true;
  }

  void modified(const std::string& path, std::string& out) {
    const Clock::time_point now = Clock::now();
    auto it = mods_.find(path);
    if (it == mods_.end() ||
        (!it->second.pending && now >= it->second.sent + kWatchMergeInterval)) {
      appendEvent(out, {.event = "modified", .path = path});
      mods_[path] = {.sent = now, .pending = false};
    } else {
      it->second.pending = true;
    }
  }

  void flushModification(const std::string& path, std::string& out) {
    auto it = mods_.find(path);
    if (it == mods_.end()) return;
    if (it->second.pending) appendEvent(out, {.event = "modified", .path = path});
    mods_.erase(it);
  }

  // The first half of a rename had no second: the entry left the watched folders.
  void movedOut(std::string& out) {
    moveFrom m = std::move(*pendingMove_);
    pendingMove_.reset();
    appendEvent(out, {.event = "deleted", .path = m.path, .dir = m.dir});
    if (!m.dir) return;
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (it->first != rootWd_ && within(it->second, m.path)) {
        sub_.Remove(it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A folder renamed within the watched ones keeps its watches under its new name.
  void renameBelow(const std::string& from, const std::string& to) {
    for (auto& [wd, path] : dirs_) {
      if (wd != rootWd_ && within(path, from)) path = to + path.substr(from.size());
    }
  }

  // Watches the folders below `top` (breadth first, links not followed) into dirs_; with
  // `report`, every entry found is sent as created, since it came after the last listing.
  void watchBelow(const std::string& top, bool report, std::string& out) {
    std::deque<std::string> todo{top};
    bool first = true;
    while (!todo.empty()) {
      std::string dir = std::move(todo.front());
      todo.pop_front();
      // `top` itself is watched by the caller when it is the root.
      if (!first || dir != root_) {
        if (!watchOne(dir, out)) continue;
      }
      first = false;
      auto entries = base::ReadDir(dir);
      if (!entries) continue;  // gone or unreadable: nothing below to watch
      for (const base::DirEntry& entry : *entries) {
        const std::string path = join(dir, entry.name);
        bool isDir = entry.type == DT_DIR;
        if (entry.type == DT_UNKNOWN) {
          struct stat st;
          isDir = base::LstatPath(path, &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (report) appendEvent(out, {.event = "created", .path = path, .dir = isDir});
        if (isDir) todo.push_back(path);
      }
    }
  }

  // Adds the watch of one folder below the root; false when it is not watched.
  bool watchOne(const std::string& dir, std::string& out) {
    if (dirs_.size() >= kWatchFolderLimit) {
      if (!folderLimitSent_) appendLimit(out, "watches", static_cast<int64_t>(kWatchFolderLimit));
      folderLimitSent_ = true;
      return false;
    }
    auto wd = sub_.Add(dir, /*followLinks=*/false);
    if (!wd) {
      if (wd.error().errnum == ENOSPC && !userLimitSent_) {
        appendLimit(out, "max_user_watches", userWatchLimit());
        userLimitSent_ = true;
      }
      return false;  // gone meanwhile, unreadable, or no watches left
    }
    dirs_[*wd] = dir;
    return true;
  }

  // After lost events: the root must still be the folder watched, and with `recursive` the
  // folders below are found again, so that new ones are watched and moved ones named anew.
  void resync(std::string& out) {
    auto wd = sub_.Add(root_, /*followLinks=*/true);
    if (!wd || *wd != rootWd_) {
      if (wd) sub_.Remove(*wd);
      goneNow(out);
      return;
    }
    if (!recursive_) return;
    std::unordered_map<int, std::string> old = std::move(dirs_);
    dirs_ = {{rootWd_, root_}};
    watchBelow(root_, /*report=*/false, out);
    for (const auto& [oldWd, path] : old) {
      if (!dirs_.contains(oldWd)) sub_.Remove(oldWd);
    }
  }

  WatchRegistry::Subscription& sub_;
  const std::string root_;  // the folder as the client named it
  const bool recursive_;
  int rootWd_ = -1;
  std::unordered_map<int, std::string> dirs_;  // each watch's folder, as the client names it
  std::unordered_map<std::string, modification> mods_;  // files modified lately
  std::optional<moveFrom> pendingMove_;
  bool folderLimitSent_ = false;
  bool userLimitSent_ = false;
  bool gone_ = false;
};

void fsWatch(WatchRegistry& registry, const std::string& root, http::ResponseWriter& w,
             const http::Request& r) {
  if (r.method != "GET") {
    w.header().Set("Allow", "GET");
    writeError(w, 405, "GET required");
    return;
  }
  std::string path = r.QueryValue("path");
  if (path.empty()) path = root;
  const std::string recursive = r.QueryValue("recursive");
  if (recursive != "" && recursive != "true" && recursive != "false") {
    writeError(w, 400, "recursive: want true or false, not \"" + recursive + "\"");
    return;
  }
  auto sub = registry.Subscribe(kWatchQueueLimit);
  if (!sub) {
    writeError(w, 500, sub.error().Text());
    return;
  }
  // The server's end wakes the stream, which then closes with what it has.
  base::ShutdownHook ending = base::OnShutdown([s = sub->get()] { s->Wake(); });
  watchStream stream(**sub, path, recursive == "true");
  std::string out;
  if (auto started = stream.Start(out); !started) {
    writeError(w, 400, started.error().Text());
    return;
  }
  w.header().Set("Content-Type", "application/x-ndjson");
  w.WriteHeader(200);
  base::json::Writer first;
  first.BeginObject().Key("watching").String(path).EndObject();
  out.insert(0, first.str() + "\n");
  while (!stream.gone() && !base::ShuttingDown()) {
    if (!out.empty() && !(w.Write(out) && w.Flush())) return;
    out.clear();
    if ((*sub)->Wait(r.cancel, stream.NextWait()) == base::Cancellation::Wake::kCancelled) return;
    stream.Handle((*sub)->Take(), out);
    stream.Tick(out);
  }
  w.Write(out);
}

}  // namespace

http::Handler FSWatchEndpoint(WatchRegistry& registry, std::string root) {
  return StreamingEndpoint(
      [&registry, root = std::move(root)](http::ResponseWriter& w, const http::Request& r) {
        fsWatch(registry, root, w, r);
      });
}

}  // namespace server
