// Load and faults: the built program on a temporary application folder takes tens of thousands
// of mixed requests over 64 connections at once — static files, commands, the shell, CGI
// scripts (one of which dies in the middle of its output) and every file-system endpoint —
// among clients that break off mid-request and mid-response, never finish their headers, or
// send what must be refused. Afterwards the server must still answer, have no child left, hold
// the descriptors it started with and about the memory, and every file the test wrote must hold
// exactly what it should. A second test fills the file system under a write; a third sends what
// only a hostile client would (idle connections by the thousand, heads that never end, thousands
// of ranges).

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "harness.h"
#include "test_support/process_mark.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 64;             // client connections at once
constexpr int kRequestsPerWorker = 600;  // 38,400 requests in all
// Fewer under a sanitizer: ThreadSanitizer turns vfork into a full fork, so every command the
// server starts copies the mappings of its shadow memory.
constexpr int kSanitizedRequestsPerWorker = 100;
constexpr int kWarmUpPerWorker = 8;          // before memory is measured
constexpr int kHeldPerWorker = 2;            // connections whose headers never finish
constexpr size_t kHeaderLimit = 64 * 1024;   // the server's request header limit
constexpr size_t kShellBodyLimit = 1 << 20;  // the built-in shell's body limit
constexpr int64_t kMemoryGrowth = 8 << 20;   // allowed growth of the resident set
constexpr auto kQuietLimit = 60s;            // until connections and children are gone

// ---- the server as /proc shows it -----------------------------------------------------------

// What each open descriptor of `pid` refers to ("socket:[…]", "/dev/null", …).
std::vector<std::string> fdTargets(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code linkError;
    targets.push_back(fs::read_symlink(it->path(), linkError).native());
  }
  return targets;
}

int fdCount(pid_t pid) { return static_cast<int>(fdTargets(pid).size()); }

// How many of the descriptors are sockets (the listener and any connection).
int socketCount(pid_t pid) {
  return static_cast<int>(std::ranges::count_if(
      fdTargets(pid), [](const std::string& t) { return t.starts_with("socket:"); }));
}

// A "Name:   value kB" line of /proc/<pid>/status, as a number (bytes for kB values).
int64_t statusValue(pid_t pid, std::string_view name) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  size_t at = status.find("\n" + std::string(name) + ":");
  if (at == std::string::npos) return -1;
  int64_t v = std::strtoll(status.c_str() + at + name.size() + 2, nullptr, 10);
  size_t eol = status.find('\n', at + 1);
  bool kb = status.substr(at, eol - at).ends_with("kB");
  return kb ? v * 1024 : v;
}

struct Children {
  int total = 0;
  int zombies = 0;
};

Children childrenOf(const Process& p) {
  Children c;
  for (pid_t child : p.Children()) {
    ++c.total;
    std::string stat = ReadFile("/proc/" + std::to_string(child) + "/stat").value_or("");
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') {
      ++c.zombies;
    }
  }
  return c;
}

// Whether the process runs under a sanitizer, whose own bookkeeping (a quarantine of freed
// memory, shadow pages) makes its resident set say nothing about the program's.
bool sanitized(pid_t pid) {
  std::string maps = ReadFile("/proc/" + std::to_string(pid) + "/maps").value_or("");
  return maps.find("libasan") != std::string::npos || maps.find("libtsan") != std::string::npos;
}

double mib(int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// ---- request bodies ---------------------------------------------------------------------------

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string base64(std::string_view data) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint8_t(data[i]) << 16 | uint8_t(data[i + 1]) << 8 | uint8_t(data[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint8_t(data[i]) << 16 | (rest == 2 ? uint8_t(data[i + 1]) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// ---- what is sent, and how it is judged -------------------------------------------------------

enum Kind {
  // requests a browser page would make
  kStatic,
  kStaticRange,
  kHead,
  kInfo,
  kExec,
  kExecProgram,
  kExecStdin,
  kExecTimedOut,
  kShell,
  kCgiGet,
  kCgiPost,
  kCgiDies,
  kCgiDiesEarly,
  kFsWrite,
  kFsAppend,
  kFsWriteBase64,
  kFsRead,
  kFsStat,
  kFsList,
  kFsMkdir,
  kFsRename,
  kFsDelete,
  // faults
  kCutRequest,
  kCutResponse,
  kExecAbandoned,
  kNeverFinished,
  kHugeHeader,
  kHugeBody,
  kBadRequestLine,
  kLengthAndChunked,
  kTwoLengths,
  kKinds
};

struct KindInfo {
  const char* name;
  int weight;
  bool fault;
};

constexpr std::array<KindInfo, kKinds> kKindInfo = {{
    {"static file", 14, false},
    {"static range", 4, false},
    {"static HEAD", 3, false},
    {"api/info", 2, false},
    {"exec (shell)", 5, false},
    {"exec (program)", 2, false},
    {"exec (stdin)", 2, false},
    {"exec timed out", 1, false},
    {"shell", 6, false},
    {"cgi GET", 5, false},
    {"cgi POST", 3, false},
    {"cgi dies mid-output", 2, false},
    {"cgi dies in headers", 1, false},
    {"fs/write", 6, false},
    {"fs/write append", 3, false},
    {"fs/write base64", 2, false},
    {"fs/read", 4, false},
    {"fs/stat", 2, false},
    {"fs/list", 2, false},
    {"fs/mkdir", 2, false},
    {"fs/rename", 2, false},
    {"fs/delete", 2, false},
    {"cut mid-request", 3, true},
    {"cut mid-response", 2, true},
    {"exec abandoned", 1, true},
    {"headers never finish", 0, true},  // a few per worker, not drawn
    {"oversized header", 1, true},
    {"oversized body", 1, true},
    {"malformed request", 2, true},
    {"Content-Length + chunked", 1, true},
    {"two Content-Lengths", 1, true},
}};

constexpr std::string_view kBadRequests[] = {
    "GET\r\n\r\n",
    "GET / HTTP/1.1 extra\r\nHost: a\r\n\r\n",
    "\x01\x02\x03 / HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET / HTTP/2.5\r\nHost: a\r\n\r\n",
    "GET /\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\nNo colon here\r\n\r\n",
    "GET nopath HTTP/1.1\r\nHost: a\r\n\r\n",
};

struct Tally {
  std::array<std::atomic<int64_t>, kKinds> sent{};
  std::array<std::atomic<int64_t>, kKinds> failed{};
  std::mutex mu;
  std::vector<std::string> failures;  // the first few, guarded by mu

  void Fail(Kind kind, std::string what) {
    ++failed[kind];
    std::lock_guard lock(mu);
    if (failures.size() < 20) failures.push_back(std::string(kKindInfo[kind].name) + ": " + what);
  }
};

// The application folder and the work folder the file-system requests use.
struct Site {
  TempDir t;
  std::string app = t / "app";
  std::string work = t / "work";
  std::string small;  // app/small.txt
  std::string big;    // app/big.bin
  // Carried by the processes that the commands which time out or lose their client start.
  test_support::ProcessMark mark;

  Site() {
    MakeAppFolder(app);
    std::mt19937 rng(7);
    for (int i = 0; i < 1024; ++i) small += static_cast<char>('a' + rng() % 26);
    big.resize(1 << 20);
    for (char& c : big) c = static_cast<char>(rng());
    WriteFile(app + "/small.txt", small);
    WriteFile(app + "/big.bin", big);
    WriteScript(app + "/cgi-bin/echo.sh",
                "printf 'Content-Type: text/plain\\n\\n'\n"
                "printf 'q=%s\\n' \"$QUERY_STRING\"\n"
                "if [ \"$REQUEST_METHOD\" = POST ]; then cat; fi\n");
    // Part of a body, then death by a signal no script can catch.
    WriteScript(app + "/cgi-bin/dies.sh",
                "printf 'Content-Type: text/plain\\n\\npartial\\n'\nkill -9 $$\necho never\n");
    WriteScript(app + "/cgi-bin/dies-early.sh",
                "printf 'Content-Type: text/plain\\n'\nkill -9 $$\n");
    fs::create_directories(work);
  }

  ProcessOptions Options() const {
    return ProcessOptions{
        .args = {"-no-browser", "-port", "0", "-dir", app},
        .env = {{"XDG_CONFIG_HOME", t / "xdg"}, {"HOME", t / "home"}, {"DISPLAY", std::nullopt}},
        .cwd = t.path(),
    };
  }
};

// One client: a keep-alive connection for the ordinary requests, fresh ones for the faults,
// and the file-system state it expects.
class Worker {
 public:
  Worker(int id, const Site& site, const Banner& banner, Tally& tally)
      : id_(id),
        site_(site),
        banner_(banner),
        tally_(tally),
        rng_(1000 + id),
        dir_(site.work + "/w" + std::to_string(id)) {
    for (int k = 0; k < kKinds; ++k) totalWeight_ += kKindInfo[k].weight;
  }

  void Run(int requests) {
    for (int i = 0; i < requests; ++i) one(pick());
  }
  // Connections whose header never finishes, kept open until CloseHeld.
  void HoldUnfinished(int count) {
    for (int i = 0; i < count; ++i) {
      ++tally_.sent[kNeverFinished];
      auto c = std::make_unique<Connection>(banner_.port);
      if (!c->ok() || !c->Send("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Never-")) {
        tally_.Fail(kNeverFinished, "could not send");
      }
      held_.push_back(std::move(c));
    }
  }
  // Closes the held connections and the keep-alive one.
  void CloseAll() {
    held_.clear();
    conn_.reset();
  }

  // Every file this worker wrote and still expects, with its content; and the folders made.
  const std::map<std::string, std::optional<std::string>>& files() const { return files_; }
  const std::vector<std::string>& dirs() const { return dirs_; }

 private:
  Kind pick() {
    int r = static_cast<int>(rng_() % totalWeight_);
    for (int k = 0; k < kKinds; ++k) {
      if (r < kKindInfo[k].weight) return static_cast<Kind>(k);
      r -= kKindInfo[k].weight;
    }
    return kStatic;
  }

  std::string tag() { return std::to_string(id_) + "-" + std::to_string(++serial_); }

  std::string request(std::string_view method, std::string_view target, std::string_view body = "",
                      std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.insert(extra.begin(), {"X-QuoVenk-Token", banner_.token});
    return BuildRequest(method, target, banner_.port, extra, body);
  }

  // Sends on the keep-alive connection (a fresh one when it was closed) and reads the reply.
  std::optional<Response> roundTrip(const std::string& req, bool head = false) {
    if (!conn_) conn_ = std::make_unique<Connection>(banner_.port);
    if (!conn_->ok() || !conn_->Send(req)) {
      conn_.reset();
      return std::nullopt;
    }
    auto resp = conn_->ReadResponse(head);
    if (!resp || resp->Header("Connection") == "close") conn_.reset();
    return resp;
  }

  // A fresh connection for one request: its status, 0 when none came.
  int once(std::string_view bytes) {
    Connection c(banner_.port);
    if (!c.ok()) return 0;
    c.Send(bytes);  // the server may refuse before it has read everything
    auto resp = c.ReadResponse();
    return resp ? resp->status : 0;
  }

  void expect(Kind kind, const std::optional<Response>& resp, int status,
              std::optional<std::string_view> body = std::nullopt) {
    if (!resp) return tally_.Fail(kind, "no response");
    if (resp->status != status) {
      return tally_.Fail(kind, "status " + std::to_string(resp->status) + ", want " +
                                   std::to_string(status) + ": " + resp->body.substr(0, 200));
    }
    if (body && resp->body != *body) {
      tally_.Fail(kind, "body " + resp->body.substr(0, 200) + ", want " +
                            std::string(body->substr(0, 200)));
    }
  }
  void expectPrefix(Kind kind, const std::optional<Response>& resp, int status,
                    std::string_view prefix) {
    if (!resp) return tally_.Fail(kind, "no response");
    if (resp->status != status || !resp->body.starts_with(prefix)) {
      tally_.Fail(kind, std::to_string(resp->status) + " " + resp->body.substr(0, 200) + ", want " +
                            std::to_string(status) + " " + std::string(prefix));
    }
  }

  std::string content(size_t max) {
    static constexpr std::string_view kChars =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 <>&\"\\\n\t";
    std::string s;
    size_t n = rng_() % max;
    for (size_t i = 0; i < n; ++i) s += kChars[rng_() % kChars.size()];
    if (rng_() % 4 == 0) s += "\xc3\xa9\xe2\x82\xac";  // é€
    return s;
  }

  const std::string* anyFile() {
    if (live_.empty()) return nullptr;
    return &live_[rng_() % live_.size()];
  }
  void forget(const std::string& path) {
    live_.erase(std::find(live_.begin(), live_.end(), path));
    files_[path] = std::nullopt;
  }

  void write(Kind kind) {
    bool append = kind == kFsAppend && !live_.empty();
    std::string path = append ? *anyFile() : dir_ + "/f" + std::to_string(++fileSerial_) + ".txt";
    std::string data = content(4000);
    std::string body = "{\"path\":" + jsonString(path) + ",";
    if (kind == kFsWriteBase64) {
      data.clear();
      for (size_t n = rng_() % 3000; n > 0; --n) data += static_cast<char>(rng_());
      body += "\"content\":\"" + base64(data) + "\",\"encoding\":\"base64\"";
    } else {
      body += "\"content\":" + jsonString(data);
    }
    if (append) body += ",\"append\":true";
    if (fileSerial_ == 1) body += ",\"mkdirs\":true";
    body += "}";
    auto resp = roundTrip(request("POST", "/api/fs/write", body));
    expect(kind, resp, 200,
           "{\"bytes\":" + std::to_string(data.size()) + ",\"path\":" + jsonString(path) + "}\n");
    if (!resp || resp->status != 200) return;
    auto& want = files_[path];
    if (append) {
      *want += data;
    } else {
      if (!want) live_.push_back(path);
      want = data;
    }
  }

  void one(Kind kind) {
    ++tally_.sent[kind];
    const std::string t = tag();
    switch (kind) {
      case kStatic:
        return expect(kind, roundTrip(request("GET", "/small.txt")), 200, site_.small);
      case kStaticRange: {
        size_t a = rng_() % site_.big.size(), b = a + rng_() % (site_.big.size() - a);
        std::string range = "bytes=" + std::to_string(a) + "-" + std::to_string(b);
        return expect(kind, roundTrip(request("GET", "/big.bin", "", {{"Range", range}})), 206,
                      std::string_view(site_.big).substr(a, b - a + 1));
      }
      case kHead: {
        auto resp = roundTrip(request("HEAD", "/small.txt"), /*head=*/true);
        expect(kind, resp, 200, "");
        if (resp && resp->Header("Content-Length") != std::to_string(site_.small.size())) {
          tally_.Fail(kind, "Content-Length " + resp->Header("Content-Length").value_or("none"));
        }
        return;
      }
      case kInfo:
        return expectPrefix(kind, roundTrip(request("GET", "/api/info")), 200, "{");
      case kExec:
        return expectPrefix(
            kind, roundTrip(request("POST", "/api/exec", "{\"command\":\"echo " + t + "\"}")), 200,
            "{\"stdout\":\"" + t + "\\n\",\"stderr\":\"\",\"exitCode\":0,\"timedOut\":false,");
      case kExecProgram:
        return expectPrefix(
            kind,
            roundTrip(request("POST", "/api/exec",
                              "{\"command\":\"printf\",\"shell\":false,\"args\":[\"%s|\",\"" + t +
                                  "\",\"x y\"]}")),
            200, "{\"stdout\":\"" + t + "|x y|\",\"stderr\":\"\",\"exitCode\":0,");
      case kExecStdin:
        return expectPrefix(
            kind,
            roundTrip(request("POST", "/api/exec",
                              "{\"command\":\"cat; exit 3\",\"stdin\":\"" + t + "\"}")),
            200, "{\"stdout\":\"" + t + "\",\"stderr\":\"\",\"exitCode\":3,");
      case kExecTimedOut: {
        // Stopped by its time limit, with everything it started.
        auto resp = roundTrip(
            request("POST", "/api/exec",
                    "{\"command\":" + jsonString(site_.mark.Tree()) + ",\"timeoutMs\":100}"));
        expect(kind, resp, 200);
        if (resp && resp->status == 200 &&
            resp->body.find("\"stderr\":\"\",\"exitCode\":-1,\"timedOut\":true,") ==
                std::string::npos) {
          tally_.Fail(kind, "not timed out: " + resp->body.substr(0, 200));
        }
        return;
      }
      case kShell:
        return expect(
            kind,
            roundTrip(request("POST", "/cgi-bin/shell.py", "{\"command\":\"echo " + t + "\"}")),
            200, t + "\n");
      case kCgiGet:
        return expect(kind, roundTrip(request("GET", "/cgi-bin/echo.sh?" + t)), 200,
                      "q=" + t + "\n");
      case kCgiPost: {
        std::string body = content(3000);
        return expect(kind, roundTrip(request("POST", "/cgi-bin/echo.sh?p", body)), 200,
                      "q=p\n" + body);
      }
      case kCgiDies:
        return expect(kind, roundTrip(request("GET", "/cgi-bin/dies.sh")), 200, "partial\n");
      case kCgiDiesEarly:
        return expect(kind, roundTrip(request("GET", "/cgi-bin/dies-early.sh")), 500, "");
      case kFsWrite:
      case kFsAppend:
      case kFsWriteBase64:
        return write(kind);
      case kFsRead: {
        const std::string* path = anyFile();
        if (!path) return write(kFsWrite);
        return expect(kind, roundTrip(request("GET", "/api/fs/read?path=" + *path)), 200,
                      *files_[*path]);
      }
      case kFsStat: {
        const std::string* path = anyFile();
        if (!path) return write(kFsWrite);
        auto resp = roundTrip(request("GET", "/api/fs/stat?path=" + *path));
        return expectPrefix(
            kind, resp, 200,
            "{\"entry\":{\"name\":" + jsonString(fs::path(*path).filename().string()) +
                ",\"dir\":false,\"size\":" + std::to_string(files_[*path]->size()) + ",");
      }
      case kFsList: {
        const std::string* path = anyFile();
        if (!path) return write(kFsWrite);
        auto resp = roundTrip(request("GET", "/api/fs/list?path=" + dir_));
        expectPrefix(kind, resp, 200, "{\"entries\":[");
        std::string name = "\"name\":" + jsonString(fs::path(*path).filename().string()) + ",";
        if (resp && resp->body.find(name) == std::string::npos) {
          tally_.Fail(kind, "no " + name + " in " + resp->body.substr(0, 200));
        }
        return;
      }
      case kFsMkdir: {
        std::string path = dir_ + "/d" + t + "/a/b";
        expect(kind,
               roundTrip(request("POST", "/api/fs/mkdir", "{\"path\":" + jsonString(path) + "}")),
               200, "{\"path\":" + jsonString(path) + "}\n");
        dirs_.push_back(path);
        return;
      }
      case kFsRename: {
        const std::string* from = anyFile();
        if (!from) return write(kFsWrite);
        std::string src = *from, to = dir_ + "/r" + t + ".txt";
        auto resp =
            roundTrip(request("POST", "/api/fs/rename",
                              "{\"from\":" + jsonString(src) + ",\"to\":" + jsonString(to) + "}"));
        expect(kind, resp, 200,
               "{\"from\":" + jsonString(src) + ",\"to\":" + jsonString(to) + "}\n");
        if (resp && resp->status == 200) {
          files_[to] = files_[src];
          live_.push_back(to);
          forget(src);
        }
        return;
      }
      case kFsDelete: {
        const std::string* path = anyFile();
        if (!path) return write(kFsWrite);
        std::string victim = *path;
        auto resp =
            roundTrip(request("POST", "/api/fs/delete", "{\"path\":" + jsonString(victim) + "}"));
        expect(kind, resp, 200, "{\"deleted\":true,\"path\":" + jsonString(victim) + "}\n");
        if (resp && resp->status == 200) forget(victim);
        return;
      }
      case kCutRequest: {
        // A request broken off anywhere: in the request line, the headers or the body.
        std::string req = rng_() % 2
                              ? request("POST", "/api/exec", "{\"command\":\"echo " + t + "\"}")
                              : request("POST", "/cgi-bin/echo.sh", content(3000) + "tail");
        Connection c(banner_.port);
        c.Send(std::string_view(req).substr(0, 1 + rng_() % (req.size() - 1)));
        return;
      }
      case kCutResponse: {
        // Gone while the reply is on its way: a large file, or a CGI reply.
        Connection c(banner_.port);
        c.Send(rng_() % 2 ? request("GET", "/big.bin") : request("GET", "/cgi-bin/echo.sh?" + t));
        return;  // closed with the reply unread: a reset
      }
      case kExecAbandoned: {
        // Gone while the command runs: the child must be killed and reaped.
        Connection c(banner_.port);
        c.Send(request("POST", "/api/exec", "{\"command\":" + jsonString(site_.mark.Tree()) + "}"));
        std::this_thread::sleep_for(std::chrono::milliseconds(rng_() % 50));
        return;
      }
      case kNeverFinished:
        return HoldUnfinished(1);
      case kHugeHeader: {
        std::string req = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Huge: " +
                          std::string(kHeaderLimit + 1024, 'h') + "\r\n\r\n";
        if (int status = once(req); status != 431)
          tally_.Fail(kind, "status " + std::to_string(status));
        return;
      }
      case kHugeBody: {
        std::string body =
            "{\"command\":\"echo no\",\"pad\":\"" + std::string(kShellBodyLimit, 'p') + "\"}";
        Connection c(banner_.port);
        c.Send(request("POST", "/cgi-bin/shell.py", body));
        auto resp = c.ReadResponse();
        expect(kind, resp, 400,
               "{\"error\":\"Error reading POST body: http: request body too large\"}\n");
        if (resp && resp->Header("Connection") != "close") tally_.Fail(kind, "connection kept");
        return;
      }
      case kBadRequestLine: {
        std::string_view bad = kBadRequests[rng_() % std::size(kBadRequests)];
        if (int status = once(bad); status != 400) {
          tally_.Fail(
              kind, "status " + std::to_string(status) + " for " + std::string(bad.substr(0, 20)));
        }
        return;
      }
      case kLengthAndChunked:
      case kTwoLengths: {
        std::string body = "{\"command\":\"echo smuggled\"}";
        std::vector<std::pair<std::string, std::string>> framing;
        if (kind == kLengthAndChunked) {
          framing = {{"Content-Length", std::to_string(body.size())},
                     {"Transfer-Encoding", "chunked"}};
          if (rng_() % 2) std::swap(framing[0], framing[1]);
        } else {
          framing = {{"Content-Length", std::to_string(body.size())},
                     {"Content-Length", std::to_string(body.size() + 1 + rng_() % 10)}};
        }
        if (int status = once(request("POST", "/api/exec", body + "\r\n0\r\n\r\n", framing));
            status != 400) {
          tally_.Fail(kind, "status " + std::to_string(status));
        }
        return;
      }
      case kKinds:
        break;
    }
  }

  int id_;
  const Site& site_;
  const Banner& banner_;
  Tally& tally_;
  std::mt19937 rng_;
  std::string dir_;
  int totalWeight_ = 0;
  int serial_ = 0;
  int fileSerial_ = 0;
  std::unique_ptr<Connection> conn_;
  std::vector<std::unique_ptr<Connection>> held_;
  std::map<std::string, std::optional<std::string>> files_;
  std::vector<std::string> live_;
  std::vector<std::string> dirs_;
};

// Runs `perWorker` requests on each worker at once.
void runAll(std::vector<std::unique_ptr<Worker>>& workers, int perWorker) {
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w, perWorker] { w->Run(perWorker); });
  for (auto& t : threads) t.join();
}

// Waits until the server has no connection and no child left and its descriptors are back
// to `fds`.
bool waitQuiet(const Process& server, int fds) {
  return WaitFor([&] { return fdCount(server.pid()) <= fds && childrenOf(server).total == 0; },
                 kQuietLimit);
}

TEST(UnderLoad, MixedRequestsAndBrokenClientsLeaveNothingBehind) {
  Site site;
  Process server(site.Options());
  auto banner = server.WaitForBanner();
  ASSERT_TRUE(banner);
  // The banner comes before start-up has ended; once a request is answered it has, and the
  // descriptors it used while starting are closed again. The server closes its side of that
  // request's connection on its own time after the client has gone, so the count is taken
  // once the listener is the only socket left.
  ASSERT_TRUE(RoundTrip(banner->port, BuildRequest("GET", "/api/info", banner->port)));
  const pid_t pid = server.pid();
  ASSERT_TRUE(WaitFor([&] { return socketCount(pid) == 1; }, kQuietLimit))
      << "sockets " << socketCount(pid);
  const int fdsAtStart = fdCount(pid);
  const int64_t rssAtStart = statusValue(pid, "VmRSS");

  Tally tally;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(std::make_unique<Worker>(i, site, *banner, tally));
  }

  // A warm-up round gives the server its threads' stacks and allocator arenas; memory is
  // measured from there.
  runAll(workers, kWarmUpPerWorker);
  for (auto& w : workers) w->CloseAll();
  ASSERT_TRUE(waitQuiet(server, fdsAtStart)) << "fds " << fdCount(pid);
  const int64_t rssBefore = statusValue(pid, "VmRSS");

  Clock::time_point started = Clock::now();
  for (auto& w : workers) w->HoldUnfinished(kHeldPerWorker);
  std::atomic<bool> done{false};
  int fdsPeak = 0, childrenPeak = 0, threadsPeak = 0;
  int64_t rssPeak = 0;
  std::thread sampler([&] {
    while (!done) {
      fdsPeak = std::max(fdsPeak, fdCount(pid));
      childrenPeak = std::max(childrenPeak, childrenOf(server).total);
      threadsPeak = std::max(threadsPeak, static_cast<int>(statusValue(pid, "Threads")));
      rssPeak = std::max(rssPeak, statusValue(pid, "VmRSS"));
      std::this_thread::sleep_for(100ms);
    }
  });
  const int perWorker = sanitized(pid) ? kSanitizedRequestsPerWorker : kRequestsPerWorker;
  runAll(workers, perWorker);
  const int fdsUnderLoad = fdCount(pid);
  for (auto& w : workers) w->CloseAll();
  done = true;
  sampler.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  // Quiet again: every connection closed, every child reaped, nothing left open, and nothing
  // that the commands started left running.
  const bool quiet = waitQuiet(server, fdsAtStart);
  WaitFor([&] { return site.mark.Live().empty(); }, kQuietLimit);
  const size_t leftBehind = site.mark.Live().size();
  const int fdsAfter = fdCount(pid);
  const Children children = childrenOf(server);
  // The last connection to end hands free memory back; give it a moment to get there.
  const bool underSanitizer = sanitized(pid);
  if (!underSanitizer) {
    WaitFor([&] { return statusValue(pid, "VmRSS") <= rssBefore + kMemoryGrowth; }, 10s);
  }
  const int64_t rssAfter = statusValue(pid, "VmRSS");

  // Still serving.
  auto info = RoundTrip(banner->port, BuildRequest("GET", "/api/info", banner->port,
                                                   {{"X-QuoVenk-Token", banner->token}}));
  auto exec = RoundTrip(banner->port, BuildRequest("POST", "/api/exec", banner->port,
                                                   {{"X-QuoVenk-Token", banner->token}},
                                                   "{\"command\":\"echo still\"}"));

  // Every file holds what was written last, every deleted or renamed one is gone.
  int64_t filesChecked = 0, filesWrong = 0, bytesChecked = 0;
  std::string firstWrong;
  for (const auto& w : workers) {
    for (const auto& [path, want] : w->files()) {
      ++filesChecked;
      auto have = ReadFile(path);
      if (want) bytesChecked += static_cast<int64_t>(want->size());
      bool ok = want ? have == want : !fs::exists(path);
      if (!ok && filesWrong++ == 0) firstWrong = path;
    }
    for (const auto& dir : w->dirs()) {
      ++filesChecked;
      if (!fs::is_directory(dir) && filesWrong++ == 0) firstWrong = dir;
    }
  }

  int64_t total = 0, faults = 0, failures = 0;
  std::printf("%-26s %8s %8s\n", "request kind", "sent", "failed");
  for (int k = 0; k < kKinds; ++k) {
    std::printf("%-26s %8lld %8lld\n", kKindInfo[k].name,
                static_cast<long long>(tally.sent[k].load()),
                static_cast<long long>(tally.failed[k].load()));
    total += tally.sent[k];
    if (kKindInfo[k].fault) faults += tally.sent[k];
    failures += tally.failed[k];
  }
  std::printf(
      "requests: %lld over %d connections at once in %.1f s (%lld faults among them); "
      "failed: %lld\n",
      static_cast<long long>(total), kWorkers, seconds, static_cast<long long>(faults),
      static_cast<long long>(failures));
  std::printf("server descriptors: %d at start, %d under load (peak %d), %d after\n", fdsAtStart,
              fdsUnderLoad, fdsPeak, fdsAfter);
  std::printf("server children: peak %d, after %d (%d zombies); threads: peak %d, after %lld\n",
              childrenPeak, children.total, children.zombies, threadsPeak,
              static_cast<long long>(statusValue(pid, "Threads")));
  std::printf(
      "server VmRSS: %.1f MiB at start, %.1f MiB after warm-up, peak %.1f MiB, %.1f MiB after "
      "(%+.1f MiB)\n",
      mib(rssAtStart), mib(rssBefore), mib(rssPeak), mib(rssAfter), mib(rssAfter - rssBefore));
  std::printf("processes left behind by commands that timed out or lost their client: %zu\n",
              leftBehind);
  std::printf("files checked: %lld (%.1f MiB), wrong: %lld\n", static_cast<long long>(filesChecked),
              mib(bytesChecked), static_cast<long long>(filesWrong));

  EXPECT_GE(total, kWorkers * perWorker / 2);
  EXPECT_EQ(failures, 0) << [&] {
    std::string all;
    for (const auto& f : tally.failures) all += f + "\n";
    return all;
  }();
  EXPECT_TRUE(quiet);
  if (underSanitizer) {
    EXPECT_LE(fdsAfter, fdsAtStart);  // the sanitizer's runtime opens and closes its own
  } else {
    EXPECT_EQ(fdsAfter, fdsAtStart);
  }
  EXPECT_EQ(children.total, 0);
  EXPECT_EQ(children.zombies, 0);
  EXPECT_EQ(leftBehind, 0u);
  if (!underSanitizer) {
    EXPECT_LE(rssAfter, rssBefore + kMemoryGrowth);
  }
  EXPECT_EQ(filesWrong, 0) << firstWrong;
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  ASSERT_TRUE(exec);
  EXPECT_TRUE(exec->body.starts_with("{\"stdout\":\"still\\n\"")) << exec->body;
}

// ---- hostile clients ----------------------------------------------------------------------------

// Clients that try to exhaust the server: over a thousand idle connections, request heads that
// never finish, and Range headers of thousands of one-byte ranges. Each is bounded: the descriptor
// limit is raised to the hard one, a head has 60 seconds, and too many ranges get the file once.
// Slow: the heads' time is the real one.
TEST(UnderLoad, SlowHostileClientsAreBounded) {
  constexpr rlim_t kStartLimit = 1024;  // the usual soft limit the server starts with
  constexpr rlim_t kHardLimit = 8192;
  constexpr int kIdle = 1100;    // connections that never send a byte: more than the start limit
  constexpr int kStalled = 200;  // heads that never end
  constexpr size_t kStalledHead = 60 * 1024;  // within the head limit
  constexpr int kRanges = 15000;              // "0-0," each: 60 KB of header
  constexpr size_t kRangedFile = 200 * 1000;
  constexpr auto kHeadLimit = 60s;  // the server's time for a head
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kHardLimit) GTEST_SKIP() << "hard descriptor limit " << own.rlim_max;
  own.rlim_cur = own.rlim_max;  // this side's ends of the connections
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);

  Site site;
  WriteFile(site.app + "/ranged.bin", std::string(kRangedFile, 'r'));
  ProcessOptions options = site.Options();
  options.args.insert(
      options.args.begin(),
      {"--nofile=" + std::to_string(kStartLimit) + ":" + std::to_string(kHardLimit), QV_BINARY});
  options.binary = "/usr/bin/prlimit";
  Process server(options);
  auto banner = server.WaitForBanner();
  ASSERT_TRUE(banner);
  const pid_t pid = server.pid();
  auto get = [&](const std::string& target,
                 std::vector<std::pair<std::string, std::string>> h = {}) {
    h.emplace_back("X-QuoVenk-Token", banner->token);
    return RoundTrip(banner->port, BuildRequest("GET", target, banner->port, h));
  };
  ASSERT_TRUE(get("/api/info"));
  ASSERT_TRUE(WaitFor([&] { return socketCount(pid) == 1; }, kQuietLimit));
  const int fdsAtStart = fdCount(pid);
  const int64_t rssAtStart = statusValue(pid, "VmRSS");

  // A thousand idle connections, and a request served beside them.
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<Connection>(banner->port));
  ASSERT_TRUE(WaitFor([&] { return socketCount(pid) >= kIdle + 1; }, kQuietLimit))
      << "sockets " << socketCount(pid);
  auto beside = get("/api/info");
  const int idleFds = fdCount(pid);
  const int64_t idleThreads = statusValue(pid, "Threads");
  const int64_t idleRss = statusValue(pid, "VmRSS");
  ASSERT_TRUE(beside) << "nothing served beside " << kIdle << " idle connections";
  EXPECT_EQ(beside->status, 200);
  idle.clear();
  EXPECT_TRUE(waitQuiet(server, fdsAtStart)) << "fds " << fdCount(pid);

  // Thousands of one-byte ranges: the file once, for static files and /api/fs/read alike.
  std::string many = "bytes=0-0";
  for (int i = 1; i < kRanges; ++i) many += ",0-0";
  std::string hundred = "bytes=0-0";
  for (int i = 1; i < 100; ++i) hundred += "," + std::to_string(i) + "-" + std::to_string(i);
  const std::string read = "/api/fs/read?path=" + site.app + "/ranged.bin";
  auto staticMany = get("/ranged.bin", {{"Range", many}});
  auto readMany = get(read, {{"Range", many}});
  auto staticHundred = get("/ranged.bin", {{"Range", hundred}});
  for (const auto& r : {staticMany, readMany}) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), kRangedFile);
  }
  ASSERT_TRUE(staticHundred);
  EXPECT_EQ(staticHundred->status, 206);

  // Heads that never end, and an ordinary request beside them.
  const auto stalledAt = Clock::now();
  std::vector<std::unique_ptr<Connection>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<Connection>(banner->port));
    ASSERT_TRUE(stalled.back()->Send("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Stall: " +
                                     std::string(kStalledHead, 's')));
  }
  auto besideStalled = get("/api/info");
  const int64_t stalledRss = statusValue(pid, "VmRSS");
  ASSERT_TRUE(besideStalled);
  EXPECT_EQ(besideStalled->status, 200);
  int timedOut = 0;
  for (auto& c : stalled) {
    auto r = c->ReadResponse();
    timedOut += r && r->status == 408;
    EXPECT_TRUE(c->WaitClosed());
  }
  const double closedAfter = std::chrono::duration<double>(Clock::now() - stalledAt).count();
  EXPECT_EQ(timedOut, kStalled);
  EXPECT_GE(closedAfter, std::chrono::duration<double>(kHeadLimit).count());
  stalled.clear();
  const bool quiet = waitQuiet(server, fdsAtStart);
  const bool underSanitizer = sanitized(pid);
  if (!underSanitizer) {
    WaitFor([&] { return statusValue(pid, "VmRSS") <= rssAtStart + kMemoryGrowth; }, 10s);
  }
  const int64_t rssAfter = statusValue(pid, "VmRSS");

  std::printf(
      "idle connections: %d open, a request beside them %s; server descriptors %d, "
      "threads %lld, VmRSS %.1f MiB (%.1f MiB at start)\n",
      kIdle, beside->status == 200 ? "answered 200" : "failed", idleFds,
      static_cast<long long>(idleThreads), mib(idleRss), mib(rssAtStart));
  std::printf(
      "ranges: %d in a %zu-byte header to a %zu-byte file: static %d with %zu bytes, "
      "/api/fs/read %d with %zu bytes; 100 ranges: %d with %zu bytes\n",
      kRanges, many.size(), kRangedFile, staticMany->status, staticMany->body.size(),
      readMany->status, readMany->body.size(), staticHundred->status, staticHundred->body.size());
  std::printf(
      "stalled heads: %d of %zu KiB each; VmRSS %.1f MiB while held; %d answered 408, "
      "all closed %.1f s after the first was sent; VmRSS %.1f MiB after\n",
      kStalled, kStalledHead / 1024, mib(stalledRss), timedOut, closedAfter, mib(rssAfter));
  EXPECT_TRUE(quiet) << "fds " << fdCount(pid);
  if (!underSanitizer) {
    EXPECT_LE(rssAfter, rssAtStart + kMemoryGrowth);
  }
  EXPECT_EQ(server.WaitExit(0ms), std::nullopt) << "the server ended";
}

// ---- another local user, without the token ---------------------------------------------------

constexpr uid_t kNobody = 65534;  // the account the strangers' clients run as

// Connections held by another local user: a forked process that raises its descriptor limit,
// becomes `nobody`, opens `count` connections to the server, sends `head` on each (nothing
// when empty) and holds them until Release or the destructor.
class Strangers {
 public:
  Strangers(int port, int count, const std::string& head) {
    int ready[2], hold[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the test process has other threads.
      ::close(ready[0]);
      ::close(hold[1]);
      rlimit lim{.rlim_cur = static_cast<rlim_t>(count) + 16,
                 .rlim_max = static_cast<rlim_t>(count) + 16};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0 || ::setgroups(0, nullptr) != 0 ||
          ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        ::_exit(2);
      }
      int opened = 0;
      for (; opened < count; ++opened) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
        // A head refused with 503 closes its connection: what was sent is enough.
        if (!head.empty()) (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      }
      // The parent reads the count; if it has gone, there is no one to tell.
      if (::write(ready[1], &opened, sizeof opened) < 0) {
      }
      char c;
      while (::read(hold[0], &c, 1) < 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    ready_ = ready[0];
    hold_ = hold[1];
  }
  ~Strangers() {
    Release();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // Waits until every connection has been opened (or the client gave up); how many were.
  int Opened() {
    int opened = -1;
    if (::read(ready_, &opened, sizeof opened) != sizeof opened) opened = -1;
    ::close(ready_);
    ready_ = -1;
    return opened;
  }
  // Lets the client end, closing its connections.
  void Release() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;  // the client writes how many connections it opened
  int hold_ = -1;   // the client holds its connections until this closes
};

// Whether this test may act as another user.
bool canSwitchUser() { return ::geteuid() == 0; }

// Another user holds 20,000 connections that never send a byte, then 1,100 heads of 60 KiB
// that never end against a server started with a limit of 1024 descriptors; beside each, a
// request with the token is answered. Slow: 20,000 connections, and as many server threads.
TEST(UnderLoad, SlowStrangersCannotCrowdOutTheToken) {
  if (!canSwitchUser()) GTEST_SKIP() << "cannot switch to another user";
  constexpr int kIdlePerClient = 10000;  // two clients
  constexpr int kStalledPerClient = 550;
  constexpr rlim_t kSmallLimit = 1024;
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 2 * kIdlePerClient) GTEST_SKIP() << "hard descriptor limit " << own.rlim_max;

  Site site;
  auto served = [&](const Process& server, const Banner& banner) {
    const auto start = Clock::now();
    auto r = RoundTrip(banner.port, BuildRequest("GET", "/api/info", banner.port,
                                                 {{"X-QuoVenk-Token", banner.token}}));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const int64_t rss = statusValue(server.pid(), "VmRSS");
    const bool answered = r && r->status == 200;
    EXPECT_TRUE(answered) << "the token request was not answered";
    return std::tuple{answered ? "answered 200" : "not answered", seconds, rss};
  };

  {
    Process server(site.Options());
    auto banner = server.WaitForBanner();
    ASSERT_TRUE(banner);
    const int64_t rssAtStart = statusValue(server.pid(), "VmRSS");
    Strangers a(banner->port, kIdlePerClient, ""), b(banner->port, kIdlePerClient, "");
    const int opened = a.Opened() + b.Opened();
    EXPECT_EQ(opened, 2 * kIdlePerClient);
    auto [outcome, seconds, rss] = served(server, *banner);
    std::printf(
        "%d idle connections of another user: a token request %s after %.3f s; server "
        "threads %lld, VmRSS %.1f MiB (%.1f MiB at start)\n",
        opened, outcome, seconds, static_cast<long long>(statusValue(server.pid(), "Threads")),
        mib(rss), mib(rssAtStart));
  }
  {
    ProcessOptions options = site.Options();
    options.args.insert(
        options.args.begin(),
        {"--nofile=" + std::to_string(kSmallLimit) + ":" + std::to_string(kSmallLimit), QV_BINARY});
    options.binary = "/usr/bin/prlimit";
    Process server(options);
    auto banner = server.WaitForBanner();
    ASSERT_TRUE(banner);
    const int64_t rssAtStart = statusValue(server.pid(), "VmRSS");
    const std::string head =
        "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Stall: " + std::string(60 * 1024, 's');
    Strangers a(banner->port, kStalledPerClient, head), b(banner->port, kStalledPerClient, head);
    const int opened = a.Opened() + b.Opened();
    EXPECT_EQ(opened, 2 * kStalledPerClient);
    auto [outcome, seconds, rss] = served(server, *banner);
    std::printf(
        "%d stalled 60 KiB heads of another user, server limit %llu descriptors: a token "
        "request %s after %.3f s; VmRSS %.1f MiB (%.1f MiB at start)\n",
        opened, static_cast<unsigned long long>(kSmallLimit), outcome, seconds, mib(rss),
        mib(rssAtStart));
    // The heads held stay within the budget (64 MiB) and what the connections cost besides.
    EXPECT_LE(rss, rssAtStart + (96 << 20));
  }
}

// ---- a large reply ------------------------------------------------------------------------------

// 60 MB of NUL bytes from /api/exec become a 360 MB reply (each escaped to six characters): the
// server's peak resident set grows by the raw output it keeps and at most 16 MiB besides.
// Slow: it measures memory.
TEST(UnderLoad, SlowExecReplyIsNotHeldWhole) {
  constexpr int64_t kOutput = 60'000'000;
  constexpr int64_t kAllowance = 16 << 20;
  Site site;
  Process server(site.Options());
  auto banner = server.WaitForBanner();
  ASSERT_TRUE(banner);
  if (sanitized(server.pid())) GTEST_SKIP() << "resident memory says nothing under a sanitizer";
  const std::string post =
      BuildRequest("POST", "/api/exec", banner->port,
                   {{"X-QuoVenk-Token", banner->token}, {"Content-Type", "application/json"}},
                   R"({"command":"head -c )" + std::to_string(kOutput) + R"( /dev/zero"})");
  // A small command first, so that what every request needs is counted in the start.
  ASSERT_TRUE(RoundTrip(
      banner->port, BuildRequest("POST", "/api/exec", banner->port,
                                 {{"X-QuoVenk-Token", banner->token}}, R"({"command":"true"})")));
  const int64_t peakBefore = statusValue(server.pid(), "VmHWM");
  auto reply = RoundTrip(banner->port, post);
  const int64_t peakAfter = statusValue(server.pid(), "VmHWM");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_GT(reply->body.size(), static_cast<size_t>(6 * kOutput));
  EXPECT_TRUE(reply->body.starts_with(R"({"stdout":"\u0000\u0000)")) << reply->body.substr(0, 80);
  EXPECT_NE(reply->body.find(R"(","stderr":"","exitCode":0,"timedOut":false,"durationMs":)",
                             static_cast<size_t>(6 * kOutput)),
            std::string::npos);
  std::printf("/api/exec of %lld bytes of NUL: a %zu-byte reply; peak VmHWM %.1f MiB -> %.1f MiB\n",
              static_cast<long long>(kOutput), reply->body.size(), mib(peakBefore), mib(peakAfter));
  EXPECT_LE(peakAfter - peakBefore, kOutput + kAllowance);
}

// ---- writes that fail ---------------------------------------------------------------------------

// A small tmpfs, when this process may mount one; unmounted by the destructor.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& dir, size_t bytes) : dir_(dir) {
    fs::create_directories(dir);
    std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(UnderLoad, FullFileSystemGives500AndServingGoesOn) {
  Site site;
  Process server(site.Options());
  auto banner = server.WaitForBanner();
  ASSERT_TRUE(banner);
  auto post = [&](std::string_view target, const std::string& body) {
    return RoundTrip(banner->port, BuildRequest("POST", target, banner->port,
                                                {{"X-QuoVenk-Token", banner->token}}, body));
  };
  auto write = [&](const std::string& path, size_t size, bool append = false) {
    return post("/api/fs/write", "{\"path\":" + jsonString(path) + ",\"content\":\"" +
                                     std::string(size, 'z') + "\"" +
                                     (append ? ",\"append\":true" : "") + "}");
  };
  auto stillServes = [&] {
    auto exec = post("/api/exec", "{\"command\":\"echo alive\"}");
    return exec && exec->status == 200 && exec->body.starts_with("{\"stdout\":\"alive\\n\"");
  };
  int refused = 0;

  // The system's own limit on file size, set on the running server.
  {
    std::string path = site.work + "/limited.txt";
    rlimit small{.rlim_cur = 16 * 1024, .rlim_max = RLIM_INFINITY};
    rlimit old{};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_FSIZE, &small, &old), 0) << strerror(errno);
    auto resp = write(path, 40 * 1024);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 500);
    EXPECT_EQ(resp->body, "{\"error\":\"write " + path + ": file too large\"}\n");
    refused += resp->status == 500;
    // A new file that could not be written whole is not made at all.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(stillServes());
    auto fits = write(site.work + "/fits.txt", 1000);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 200) << fits->body;
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_FSIZE, &old, nullptr), 0);
    auto again = write(path, 40 * 1024);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200) << again->body;
    EXPECT_EQ(ReadFile(path), std::string(40 * 1024, 'z'));
  }

  // A file system with no room left.
  SmallFileSystem full(site.t / "full", 64 * 1024);
  if (full.mounted()) {
    // A file that fits, then a replacement that does not: the old content stays whole and no
    // temporary file is left.
    std::string path = site.t / "full/big.txt";
    auto kept = write(path, 40 * 1000);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 200) << kept->body;
    auto resp = write(path, 100 * 1000);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 500);
    EXPECT_EQ(resp->body, "{\"error\":\"write " + path + ": no space left on device\"}\n");
    refused += resp->status == 500;
    EXPECT_EQ(ReadFile(path), std::string(40 * 1000, 'z'));
    EXPECT_EQ(std::distance(fs::directory_iterator(site.t / "full"), fs::directory_iterator()), 1);
    // An append writes in place, as far as it goes.
    auto append = write(path, 100 * 1000, /*append=*/true);
    ASSERT_TRUE(append);
    EXPECT_EQ(append->status, 500) << append->body;
    refused += append->status == 500;
    EXPECT_TRUE(stillServes());
    // Room again once the file is gone.
    auto del = post("/api/fs/delete", "{\"path\":" + jsonString(path) + "}");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 200);
    auto small = write(path, 1000);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200) << small->body;
    EXPECT_EQ(ReadFile(path), std::string(1000, 'z'));
  } else {
    std::printf("no tmpfs (mount: %s): the full file system is left to the size limit\n",
                strerror(errno));
  }
  EXPECT_TRUE(stillServes());
  EXPECT_EQ(server.WaitExit(0ms), std::nullopt) << "the server ended";
  std::printf("failed writes answered 500: %d; the server kept serving\n", refused);
}

}  // namespace
}  // namespace e2e
