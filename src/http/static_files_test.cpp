#include "http/static_files.h"
#include "http/date.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support/fake_http.h"
#include "test_support/temp_dir.h"

namespace http {
namespace {

namespace fs = std::filesystem;
using testing::FakeRequest;
using testing::RecordingWriter;

constexpr int64_t kIndexTime = 1600000000;
constexpr int64_t kDocsTime = 1650000000;

void setModTime(const std::string& path, int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// An application folder:
//   index.html  js/main.js  .hidden  a b/  loop1 -> loop2 -> loop1
//   docs/{.hidden, A.txt, b.txt, a:b, we<ird>&name.txt, sub/{index.html}, link -> sub}
//   plain/ (empty, no index)
class Site {
 public:
  Site() {
    write("index.html", "<h1>home</h1>");
    write("js/main.js", "console.log(1)");
    write(".hidden", "secret-ish");
    fs::create_directories(root() + "/a b");
    fs::create_directories(root() + "/plain");
    fs::create_symlink("loop2", root() + "/loop1");
    fs::create_symlink("loop1", root() + "/loop2");
    for (const char* name : {"docs/.hidden", "docs/A.txt", "docs/b.txt", "docs/a:b",
                             "docs/we<ird>&name.txt", "docs/sub/index.html"}) {
      write(name, name);
    }
    fs::create_directory_symlink("sub", root() + "/docs/link");
    setModTime(root() + "/index.html", kIndexTime);
    setModTime(root() + "/docs", kDocsTime);
  }

  RecordingWriter Get(const std::string& target, const std::string& method = "GET",
                      std::pair<std::string, std::string> header = {}) const {
    FakeRequest req(method, target);
    if (!header.first.empty()) req.request.headers.Add(header.first, header.second);
    RecordingWriter w;
    FileServer(root())(w, req.request);
    return w;
  }
  const std::string& root() const { return dir_.path(); }

 private:
  void write(const std::string& rel, const std::string& content) { dir_.Write(rel, content); }

  test_support::TempDir dir_;
};

// On the event loop only small regular files are answered; for anything else the file server
// leaves the loop before writing, and redirects and refusals are answered there as ever.
TEST(StaticFilesTest, OnTheLoopOnlySmallFilesAreAnswered) {
  Site site;
  const std::string big = site.root() + "/big.bin";
  {
    std::ofstream(big) << std::string(16 * 1024 + 1, 'b');
  }
  ASSERT_EQ(mkfifo((site.root() + "/pipe").c_str(), 0600), 0);
  struct Case {
    const char* target;
    bool leaves;
    int code;  // when it stays
  };
  constexpr Case kCases[] = {
      {"/js/main.js", false, 200}, {"/missing.js", false, 404}, {"/docs", false, 301},
      {"/index.html", false, 301}, {"/big.bin", true, 0},       {"/pipe", true, 0},
      {"/", true, 0},              {"/plain/", true, 0},
  };
  for (const Case& c : kCases) {
    FakeRequest req("GET", c.target);
    bool left = false;
    req.request.leaveLoop = [&left] { left = true; };
    RecordingWriter w;
    FileServer(site.root())(w, req.request);
    EXPECT_EQ(left, c.leaves) << c.target;
    if (c.leaves) {
      EXPECT_FALSE(w.headerSent()) << c.target;
      EXPECT_EQ(w.body(), "") << c.target;
    } else {
      EXPECT_EQ(w.code(), c.code) << c.target;
    }
  }
}

TEST(StaticFilesTest, Redirects) {
  struct Case {
    const char* target;
    const char* location;
  };
  constexpr Case kCases[] = {
      {"/docs", "docs/"},
      {"/docs?x=1&y", "docs/?x=1&y"},
      {"/a%20b", "a%20b/"},
      {"/docs/link", "link/"},
      {"/index.html", "./"},
      {"/docs/index.html?q=1", "./?q=1"},
      {"/missing/index.html", "./"},
      {"/js/main.js/", "../main.js"},
      {"/docs/a:b/?v", "../a%3Ab?v"},
  };
  Site site;
  for (const auto& c : kCases) {
    RecordingWriter w = site.Get(c.target);
    EXPECT_EQ(w.code(), 301) << c.target;
    EXPECT_EQ(w.sentHeaders().Get("Location"), c.location) << c.target;
  }
}

TEST(StaticFilesTest, ServesFilesAndIndexPages) {
  struct Case {
    const char* target;
    const char* body;
    const char* type;
  };
  constexpr Case kCases[] = {
      {"/", "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/?qv=token", "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/js/main.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"/.hidden", "secret-ish", "text/plain; charset=utf-8"},
      {"/docs/a:b", "docs/a:b", "text/plain; charset=utf-8"},
      {"/docs/link/", "docs/sub/index.html", "text/html; charset=utf-8"},
      {"/docs/we%3Cird%3E&name.txt", "docs/we<ird>&name.txt", "text/plain; charset=utf-8"},
  };
  Site site;
  for (const auto& c : kCases) {
    RecordingWriter w = site.Get(c.target);
    EXPECT_EQ(w.code(), 200) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
    EXPECT_EQ(w.sentHeaders().Get("Content-Type"), c.type) << c.target;
  }
  // The index page carries its own modification time, not its folder's.
  EXPECT_EQ(site.Get("/").sentHeaders().Get("Last-Modified"), HttpDate(kIndexTime));
  EXPECT_EQ(site.Get("/", "GET", {"If-Modified-Since", HttpDate(kIndexTime)}).code(), 304);
  RecordingWriter ranged = site.Get("/js/main.js", "GET", {"Range", "bytes=0-6"});
  EXPECT_EQ(ranged.code(), 206);
  EXPECT_EQ(ranged.body(), "console");
}

TEST(StaticFilesTest, ListsAFolderWithoutIndex) {
  Site site;
  RecordingWriter w = site.Get("/docs/");
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(w.sentHeaders().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.sentHeaders().Get("Last-Modified"), HttpDate(kDocsTime));
  EXPECT_EQ(w.sentHeaders().Get("Content-Length"), std::to_string(w.body().size()));
  const std::string& page = w.body();
  // One link per entry, by name, folders (links to folders too) with a slash.
  const char* kLinks[] = {
      "<a href=\".hidden\">.hidden</a>",
      "<a href=\"A.txt\">A.txt</a>",
      "<a href=\"a%3Ab\">a:b</a>",
      "<a href=\"b.txt\">b.txt</a>",
      "<a href=\"link/\">link/</a>",
      "<a href=\"sub/\">sub/</a>",
      "<a href=\"we%3Cird%3E%26name.txt\">we&lt;ird&gt;&amp;name.txt</a>",
  };
  size_t last = 0;
  for (const char* link : kLinks) {
    size_t at = page.find(link);
    ASSERT_NE(at, std::string::npos) << link << "\n" << page;
    EXPECT_GT(at, last) << link;
    last = at;
  }
  EXPECT_EQ(page.find("index.html"), std::string::npos);
  size_t links = 0;
  for (size_t at = page.find("<a "); at != std::string::npos; at = page.find("<a ", at + 1))
    ++links;
  EXPECT_EQ(links, std::size(kLinks));

  EXPECT_EQ(site.Get("/docs/", "GET", {"If-Modified-Since", HttpDate(kDocsTime)}).code(), 304);
  EXPECT_EQ(site.Get("/docs/", "GET", {"If-Modified-Since", HttpDate(kDocsTime - 1)}).code(), 200);
  RecordingWriter head = site.Get("/docs/", "HEAD");
  EXPECT_EQ(head.code(), 200);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head.sentHeaders().Get("Content-Length"), std::to_string(page.size()));

  RecordingWriter empty = site.Get("/plain/");
  EXPECT_EQ(empty.code(), 200);
  EXPECT_EQ(empty.body().find("<a "), std::string::npos);
}

TEST(StaticFilesTest, FailuresArePlainTextPages) {
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  constexpr Case kCases[] = {
      {"/missing.js", 404, "404 page not found\n"},
      {"/missing/", 404, "404 page not found\n"},
      {"/js/main.js/more", 404, "404 page not found\n"},
      {"/nul%00.html", 404, "404 page not found\n"},
      {"/loop1", 500, "500 Internal Server Error\n"},
  };
  Site site;
  for (const auto& c : kCases) {
    RecordingWriter w = site.Get(c.target);
    EXPECT_EQ(w.code(), c.status) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
    EXPECT_EQ(w.sentHeaders().Get("Content-Type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(w.sentHeaders().Get("X-Content-Type-Options"), "nosniff") << c.target;
  }
}

TEST(StaticFilesTest, MethodsThatWouldChangeAFileAre405) {
  Site site;
  for (const char* method : {"PUT", "DELETE", "PATCH"}) {
    for (const char* target : {"/js/main.js", "/missing.js", "/docs", "/docs/"}) {
      FakeRequest req(method, target, "new content");
      RecordingWriter w;
      FileServer(site.root())(w, req.request);
      EXPECT_EQ(w.code(), 405) << method << " " << target;
      EXPECT_EQ(w.sentHeaders().Get("Allow"), "GET, HEAD") << method << " " << target;
      EXPECT_EQ(w.body(), "405 method not allowed\n") << method << " " << target;
    }
  }
  std::ifstream kept(site.root() + "/js/main.js");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "console.log(1)");
  EXPECT_FALSE(fs::exists(site.root() + "/missing.js"));
  // Other methods read the file like GET.
  for (const char* method : {"POST", "OPTIONS", "PROPFIND"}) {
    RecordingWriter w = site.Get("/js/main.js", method);
    EXPECT_EQ(w.code(), 200) << method;
    EXPECT_EQ(w.body(), "console.log(1)") << method;
  }
}

TEST(StaticFilesTest, RefusedPermissionIs403) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  Site site;
  ASSERT_EQ(chmod((site.root() + "/js/main.js").c_str(), 0), 0);
  RecordingWriter w = site.Get("/js/main.js");
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(w.body(), "403 Forbidden\n");
}

TEST(StaticFilesTest, RequestPathCannotLeaveTheRoot) {
  Site site;
  fs::path outside = fs::path(site.root()).parent_path() /
                     (fs::path(site.root()).filename().string() + "-outside");
  std::ofstream(outside) << "outside";
  // The router would have redirected these; the file server must hold on its own.
  for (std::string target :
       {"/../" + outside.filename().string(), "/docs/../../" + outside.filename().string()}) {
    RecordingWriter w = site.Get(target);
    EXPECT_EQ(w.code(), 404) << target;
  }
  fs::remove(outside);
}

}  // namespace
}  // namespace http
