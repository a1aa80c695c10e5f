// /api/fs/watch over a real socket: each kind of change as the client sees it, the refusals
// before a stream, watches shared between streams of one instance, and a client that falls
// behind.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Options for a server on a free port for a fresh application folder t/app, with no display
// and no browser.
ProcessOptions serverOptions(const TempDir& t) {
  MakeAppFolder(t / "app");
  return ProcessOptions{
      .args = {"-no-browser", "-port", "0", "-dir", t / "app"},
      .env = {{"XDG_CONFIG_HOME", t / "xdg"}, {"HOME", t / "home"}, {"DISPLAY", std::nullopt}},
      .cwd = t.path(),
  };
}

// A running server and what its banner said.
struct Served {
  explicit Served(const TempDir& t) : process(serverOptions(t)), banner(process.WaitForBanner()) {}

  std::string Get(std::string_view target, std::string_view method = "GET") const {
    return BuildRequest(method, target, banner->port, {{"X-QuoVenk-Token", banner->token}});
  }

  Process process;
  std::optional<Banner> banner;
};

// An open watch stream whose first line has been read.
class Stream {
 public:
  Stream(const Served& s, const std::string& path, bool recursive)
      : conn_(std::make_unique<Connection>(s.banner->port)) {
    std::string target = "/api/fs/watch?path=" + base::PercentEncode(path, "/-_.");
    if (recursive) target += "&recursive=true";
    if (!conn_->Send(s.Get(target))) return;
    head_ = conn_->ReadHead();
    if (head_ && head_->status == 200) first_ = conn_->ReadLine();
  }

  const std::optional<Response>& head() const { return head_; }
  const std::optional<std::string>& first() const { return first_; }

  // Reads lines until every one of `wanted` has arrived (in any order, other lines between);
  // returns the lines read. Fails the test when the stream ends first.
  std::vector<std::string> Expect(const std::vector<std::string>& wanted) {
    std::vector<std::string> missing = wanted, read;
    while (!missing.empty()) {
      auto line = conn_->ReadLine();
      if (!line) {
        ADD_FAILURE() << "the stream ended without " << missing.front();
        break;
      }
      read.push_back(*line);
      std::erase(missing, *line);
    }
    return read;
  }
  std::optional<std::string> ReadLine() { return conn_->ReadLine(); }
  void Close() { conn_.reset(); }

 private:
  std::unique_ptr<Connection> conn_;
  std::optional<Response> head_;
  std::optional<std::string> first_;
};

std::string event(std::string_view kind, const std::string& path, bool dir = false) {
  return R"({"event":")" + std::string(kind) + R"(","path":")" + path + R"(","dir":)" +
         (dir ? "true" : "false") + "}";
}
std::string closed(const std::string& path) {
  return R"({"event":"modified","path":")" + path + R"(","dir":false,"closed":true})";
}
std::string moved(const std::string& from, const std::string& to, bool dir = false) {
  return R"({"event":"moved","path":")" + from + R"(","to":")" + to + R"(","dir":)" +
         (dir ? "true" : "false") + "}";
}

// One thing done to the watched folder and the lines it must bring.
struct Step {
  std::function<void(const std::string& w, const std::string& outside)> act;
  std::function<std::vector<std::string>(const std::string& w, const std::string& outside)> lines;
};

struct Case {
  std::string name;
  bool recursive = false;
  // Made before the watch starts: files in the watched folder w and outside it.
  std::function<void(const std::string& w, const std::string& outside)> before;
  std::vector<Step> steps;
  bool ends = false;  // the stream ends after the last step
};

void append(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::app) << text;
}

TEST(FSWatch, EveryKindOfChange) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  using V = std::vector<std::string>;
  auto file = [](const std::string& w, const std::string&) { WriteFile(w + "/f", "old"); };
  const Case
      cases[] =
          {
              {.name = "create",
               .steps = {{[](auto& w, auto&) { WriteFile(w + "/new", "x"); },
                          [](auto& w, auto&) {
                            return V{event("created", w + "/new"), closed(w + "/new")};
                          }}}},
              {.name = "write then close",
               .before = file,
               .steps = {{[](auto& w, auto&) { append(w + "/f", "more"); },
                          [](auto& w, auto&) {
                            return V{event("modified", w + "/f"), closed(w + "/f")};
                          }}}},
              {.name = "rename inside",
               .before = file,
               .steps = {{[](auto& w, auto&) { fs::rename(w + "/f", w + "/g"); },
                          [](auto& w, auto&) { return V{moved(w + "/f", w + "/g")}; }}}},
              {.name = "rename out",
               .before = file,
               .steps = {{[](auto& w, auto& o) { fs::rename(w + "/f", o + "/f"); },
                          [](auto& w, auto&) { return V{event("deleted", w + "/f")}; }}}},
              {.name = "rename in",
               .before = [](auto&, auto& o) { WriteFile(o + "/in", "x"); },
               .steps = {{[](auto& w, auto& o) { fs::rename(o + "/in", w + "/in"); },
                          [](auto& w, auto&) { return V{event("created", w + "/in")}; }}}},
              {.name = "delete",
               .before = file,
               .steps = {{[](auto& w, auto&) { fs::remove(w + "/f"); },
                          [](auto& w, auto&) { return V{event("deleted", w + "/f")}; }}}},
              {.name = "chmod",
               .before = file,
               .steps = {{[](auto& w, auto&) { fs::permissions(w + "/f", fs::perms::owner_read); },
                          [](auto& w, auto&) { return V{event("attrib", w + "/f")}; }}}},
              {.name = "a folder with files in it, recursive",
               .recursive = true,
               .before =
                   [](auto& w, auto& o) {
                     fs::create_directories(w + "/old/deep");
                     WriteFile(o + "/d/a", "a");
                     WriteFile(o + "/d/sub/c", "c");
                   },
               .steps =
                   {
                       // Made elsewhere and moved in whole: what it holds is reported, and watched.
                       {[](auto& w, auto& o) { fs::rename(o + "/d", w + "/d"); },
                        [](auto& w, auto&) {
                          return V{event("created", w + "/d", true), event("created", w + "/d/a"),
                                   event("created", w + "/d/sub", true),
                                   event("created", w + "/d/sub/c")};
                        }},
                       {[](auto& w, auto&) { append(w + "/d/sub/c", "more"); },
                        [](auto& w, auto&) { return V{closed(w + "/d/sub/c")}; }},
                       // Made in place, a file written at once after it.
                       {[](auto& w, auto&) {
                          fs::create_directory(w + "/e");
                          WriteFile(w + "/e/x", "x");
                        },
                        [](auto& w, auto&) {
                          return V{event("created", w + "/e", true), event("created", w + "/e/x")};
                        }},
                       // Folders there at the start are watched, and renamed ones keep their watch.
                       {[](auto& w, auto&) { WriteFile(w + "/old/deep/y", "y"); },
                        [](auto& w, auto&) { return V{closed(w + "/old/deep/y")}; }},
                       {[](auto& w, auto&) { fs::rename(w + "/old", w + "/new"); },
                        [](auto& w, auto&) { return V{moved(w + "/old", w + "/new", true)}; }},
                       {[](auto& w, auto&) { append(w + "/new/deep/y", "more"); },
                        [](auto& w, auto&) { return V{closed(w + "/new/deep/y")}; }},
                   }},
              {.name = "the watched folder removed",
               .recursive = true,
               .before = file,
               .steps = {{[](auto& w, auto&) { fs::remove_all(w); },
                          [](auto& w, auto&) {
                            return V{event("deleted", w + "/f"), R"({"event":"gone"})"};
                          }}},
               .ends = true},
              {.name = "the watched folder moved away",
               .steps = {{[](auto& w, auto& o) { fs::rename(w, o + "/w"); },
                          [](auto&, auto&) { return V{R"({"event":"gone"})"}; }}},
               .ends = true},
          };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string w = t / ("w" + std::to_string(n)), o = t / ("o" + std::to_string(n));
    ++n;
    fs::create_directories(w);
    fs::create_directories(o);
    if (c.before) c.before(w, o);
    Stream stream(s, w, c.recursive);
    ASSERT_TRUE(stream.head());
    ASSERT_EQ(stream.head()->status, 200);
    EXPECT_EQ(stream.head()->Header("Content-Type"), "application/x-ndjson");
    ASSERT_EQ(stream.first(), R"({"watching":")" + w + R"("})");
    for (const Step& step : c.steps) {
      step.act(w, o);
      stream.Expect(step.lines(w, o));
    }
    if (c.ends) {
      EXPECT_EQ(stream.ReadLine(), std::nullopt);
    }
  }
}

TEST(FSWatch, ModificationsAreMergedAndTheCloseIsAlwaysSent) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  const std::string w = t / "w", f = t / "w/f";
  fs::create_directories(w);
  WriteFile(f, "");
  Stream stream(s, w, /*recursive=*/false);
  ASSERT_TRUE(stream.first());
  // Many writes, far faster than one a merge interval, then one close.
  constexpr int kWrites = 200;
  {
    std::ofstream out(f, std::ios::app);
    for (int i = 0; i < kWrites; ++i) out << "line\n" << std::flush;
  }
  int modified = 0;
  for (;;) {
    auto line = stream.ReadLine();
    ASSERT_TRUE(line) << "no closed line";
    if (*line == closed(f)) break;
    EXPECT_EQ(*line, event("modified", f));
    ++modified;
  }
  EXPECT_GE(modified, 1);  // the first one is sent at once
  EXPECT_LT(modified, kWrites);
}

TEST(FSWatch, RefusalsBeforeAnyStream) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  const std::string file = t / "app/index.html", missing = t / "missing";
  struct Refusal {
    std::string method, query;
    int status;
    std::string body;
  } refusals[] = {
      {"GET", "path=" + base::PercentEncode(file, "/-_."), 400,
       R"({"error":"watch )" + file + R"(: not a directory"})"},
      {"GET", "path=" + base::PercentEncode(missing, "/-_."), 400,
       R"({"error":"watch )" + missing + R"(: no such file or directory"})"},
      {"GET", "path=.&recursive=yes", 400,
       R"({"error":"recursive: want true or false, not \"yes\""})"},
      {"POST", "path=.", 405, R"({"error":"GET required"})"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.method + " " + r.query);
    auto resp = RoundTrip(s.banner->port, s.Get("/api/fs/watch?" + r.query, r.method));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, r.status);
    EXPECT_EQ(resp->body, r.body + "\n");
  }
  // Without the token, as every route of the API.
  auto bare =
      RoundTrip(s.banner->port, BuildRequest("GET", "/api/fs/watch?path=.", s.banner->port));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 401);
}

// The descriptors of `pid` that are inotify instances.
int inotifyInstances(pid_t pid) {
  int n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

TEST(FSWatch, StreamsShareOneInstanceAndTheirWatches) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  EXPECT_EQ(inotifyInstances(s.process.pid()), 0);  // made by the first watch only
  const std::string w = t / "w";
  fs::create_directories(w + "/sub");
  Stream a(s, w, /*recursive=*/true), b(s, w, /*recursive=*/false), c(s, w + "/sub", false);
  ASSERT_TRUE(a.first() && b.first() && c.first());
  EXPECT_EQ(inotifyInstances(s.process.pid()), 1);
  WriteFile(w + "/sub/x", "x");
  a.Expect({event("created", w + "/sub/x")});
  c.Expect({event("created", w + "/sub/x")});
  // One stream leaving ends none of the others' watches of the same folders.
  a.Close();
  WriteFile(w + "/sub/y", "y");
  WriteFile(w + "/z", "z");
  c.Expect({event("created", w + "/sub/y")});
  b.Expect({event("created", w + "/z")});
}

TEST(FSWatchSlow, AClientThatFallsBehindGetsOverflowAndTheStreamGoesOn) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  const std::string w = t / "w";
  fs::create_directories(w);
  Stream stream(s, w, /*recursive=*/false);
  ASSERT_TRUE(stream.first());
  // Far more than the server holds for a client, and than the sockets buffer between: each
  // file brings a created and a closed line.
  constexpr int kFiles = 40000;
  const std::string name(60, 'n');
  for (int i = 0; i < kFiles; ++i) WriteFile(w + "/" + name + std::to_string(i), "");
  int lines = 0;
  bool overflow = false;
  while (!overflow) {
    auto line = stream.ReadLine();
    ASSERT_TRUE(line) << "no overflow line after " << lines << " lines";
    ++lines;
    overflow = *line == R"({"event":"overflow"})";
  }
  EXPECT_LT(lines, 2 * kFiles);
  WriteFile(w + "/after", "");
  stream.Expect({event("created", w + "/after"), closed(w + "/after")});
}

TEST(FSWatchSlow, FoldersBeyondTheLimitGoUnwatchedAndTheStreamSaysSo) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  const std::string w = t / "w";
  // The folder itself and 8,200 below it: more than one request may watch.
  for (int i = 0; i < 8200; ++i) fs::create_directories(w + "/" + std::to_string(i));
  Stream stream(s, w, /*recursive=*/true);
  ASSERT_TRUE(stream.first());
  EXPECT_EQ(stream.ReadLine(), R"({"event":"limit","limit":"watches","value":8192})");
  WriteFile(w + "/after", "");
  stream.Expect({event("created", w + "/after")});
}

}  // namespace
}  // namespace e2e
