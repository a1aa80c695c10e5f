#include "server/fs_upload.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "test_support/fake_http.h"
#include "test_support/files.h"
#include "test_support/in_child.h"
#include "test_support/temp_dir.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using http::testing::FakeRequest;
using http::testing::RecordingWriter;
using test_support::Expand;
using test_support::ModeOf;
using test_support::NamesIn;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

struct Reply {
  int status;
  std::string body;  // without the final newline
};

// A body that hands out `data` in small pieces and then fails as a connection whose client
// went away does.
class BrokenSource : public http::BodySource {
 public:
  explicit BrokenSource(std::string data) : data_(std::move(data)) {}
  std::expected<size_t, std::string> Read(std::span<char> buf) override {
    if (at_ == data_.size()) return std::unexpected(std::string("unexpected EOF"));
    size_t n = std::min({buf.size(), data_.size() - at_, size_t{7}});
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t at_ = 0;
};

// An upload to `query` ("path=...&append=true") with `body`; with `broken`, the body ends
// early after its bytes.
Reply upload(const std::string& query, std::string body, bool broken = false,
             std::string method = "POST") {
  FakeRequest req(std::move(method), "/api/fs/upload?" + query, body);
  BrokenSource source(body);
  if (broken) req.request.body = http::Body(&source, nullptr);
  RecordingWriter w;
  FSUploadEndpoint()(w, req.request);
  std::string text = w.body();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  EXPECT_EQ(w.sentHeaders().Get("Cache-Control"), "no-store");
  return {w.code(), text};
}

// Every case starts from file.txt ("hello"), dir/ and fifo (a named pipe nobody reads).
TEST(FSUploadTest, Cases) {
  struct Case {
    const char* name;
    const char* query;  // "$D" is the case's folder; escaped as a client would
    std::string body;
    int status;
    const char* reply;                   // "$D" as above
    const char* file;                    // the file to look at afterwards, or null
    std::optional<std::string> content;  // what it holds then (nullopt: missing)
  };
  const Case kCases[] = {
      {"new file", "path=$D/new.bin", std::string("\0\1\2\r\n", 5), 200,
       R"({"bytes":5,"path":"$D/new.bin"})", "new.bin", std::string("\0\1\2\r\n", 5)},
      {"replace", "path=$D/file.txt", "!!", 200, R"({"bytes":2,"path":"$D/file.txt"})", "file.txt",
       "!!"},
      {"append", "path=$D/file.txt&append=true", "!!", 200, R"({"bytes":2,"path":"$D/file.txt"})",
       "file.txt", "hello!!"},
      {"append to a new file", "path=$D/log&append=1", "x", 200, R"({"bytes":1,"path":"$D/log"})",
       "log", "x"},
      {"empty body empties", "path=$D/file.txt", "", 200, R"({"bytes":0,"path":"$D/file.txt"})",
       "file.txt", ""},
      {"escaped path", "path=$D/a%20b%26c", "z", 200, R"({"bytes":1,"path":"$D/a b\u0026c"})",
       "a b&c", "z"},
      {"mkdirs", "path=$D/p/q/f&mkdirs=true", "deep", 200, R"({"bytes":4,"path":"$D/p/q/f"})",
       "p/q/f", "deep"},
      {"missing folder", "path=$D/p/q/f", "deep", 400,
       R"({"error":"open $D/p/q/f: no such file or directory"})", "p/q/f", std::nullopt},
      {"mkdirs below a file", "path=$D/file.txt/f&mkdirs=true", "x", 400,
       R"({"error":"mkdir $D/file.txt: not a directory"})", "file.txt", "hello"},
      {"a directory", "path=$D/dir", "x", 400, R"({"error":"open $D/dir: is a directory"})",
       nullptr, std::nullopt},
      {"a directory, append", "path=$D/dir&append=true", "x", 400,
       R"({"error":"open $D/dir: is a directory"})", nullptr, std::nullopt},
      {"a pipe nobody reads", "path=$D/fifo", "x", 400,
       R"({"error":"open $D/fifo: no such device or address"})", nullptr, std::nullopt},
      {"no path", "append=true", "x", 400, R"({"error":"path is required"})", nullptr,
       std::nullopt},
      {"unclear flag", "path=$D/file.txt&append=yes", "x", 400,
       R"({"error":"append must be true or false, not \"yes\""})", "file.txt", "hello"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string& d = t.path();
    WriteFile(d + "/file.txt", "hello");
    fs::create_directory(d + "/dir");
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
    auto expand = [&](std::string_view s) { return Expand(s, "$D", d); };
    Reply got = upload(expand(c.query), c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, expand(c.reply));
    if (c.file) {
      EXPECT_EQ(ReadFile(d + "/" + c.file), c.content);
    }
    // Nothing but the files named is ever left in the folder.
    std::set<std::string> names = NamesIn(d);
    for (const char* kept : {"file.txt", "dir", "fifo", "new.bin", "log", "a b&c", "p"}) {
      names.erase(kept);
    }
    EXPECT_TRUE(names.empty()) << *names.begin();
  }
}

TEST(FSUploadTest, OnlyPost) {
  TempDir t;
  for (const char* method : {"GET", "PUT", "post"}) {
    Reply got = upload("path=" + t.path() + "/never", "x", false, method);
    EXPECT_EQ(got.status, 405) << method;
    EXPECT_EQ(got.body, R"({"error":"POST required"})");
  }
  EXPECT_TRUE(NamesIn(t.path()).empty());
}

TEST(FSUploadTest, CreatedModesFollowTheMaskAndAReplacedFileKeepsItsMode) {
  TempDir t;
  mode_t old = umask(027);
  Reply made = upload("path=" + t.path() + "/p/q/f&mkdirs=true", "x");
  umask(old);
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(ModeOf(t.path() + "/p/q/f"), 0640u);
  EXPECT_EQ(ModeOf(t.path() + "/p"), 0750u);
  EXPECT_EQ(ModeOf(t.path() + "/p/q"), 0750u);

  chmod((t.path() + "/p/q/f").c_str(), 0600);
  fs::create_symlink("p/q/f", t.path() + "/link");
  EXPECT_EQ(upload("path=" + t.path() + "/link", "y").status, 200);
  EXPECT_TRUE(fs::is_symlink(t.path() + "/link"));
  EXPECT_EQ(ReadFile(t.path() + "/p/q/f"), "y");
  EXPECT_EQ(ModeOf(t.path() + "/p/q/f"), 0600u);
}

// A body that ends early (the client went away) changes no target and leaves no temporary
// file; only an append keeps the bytes that arrived. A hard-linked file, which is written in
// place, gets its bytes only once the body is complete.
TEST(FSUploadTest, BodyEndingEarlyLeavesTheTargetsAsTheyWere) {
  TempDir t;
  const std::string& d = t.path();
  WriteFile(d + "/plain", "old");
  WriteFile(d + "/linked", "old");
  ASSERT_EQ(link((d + "/linked").c_str(), (d + "/other").c_str()), 0);
  WriteFile(d + "/log", "old");
  const std::string body(100, 'n');
  for (const char* name : {"plain", "linked", "fresh"}) {
    Reply got = upload("path=" + d + "/" + name, body, /*broken=*/true);
    EXPECT_EQ(got.status, 400) << name;
    EXPECT_EQ(got.body, R"({"error":"read request body: unexpected EOF"})");
  }
  Reply appended = upload("path=" + d + "/log&append=true", body, /*broken=*/true);
  EXPECT_EQ(appended.status, 400);
  EXPECT_EQ(ReadFile(d + "/plain"), "old");
  EXPECT_EQ(ReadFile(d + "/linked"), "old");
  EXPECT_EQ(ReadFile(d + "/other"), "old");
  EXPECT_EQ(ReadFile(d + "/log"), "old" + body);
  EXPECT_EQ(NamesIn(d), (std::set<std::string>{"linked", "log", "other", "plain"}));

  // Whole, the hard-linked file gets the bytes in place: both names see them.
  Reply whole = upload("path=" + d + "/linked", body);
  EXPECT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(ReadFile(d + "/other"), body);
  EXPECT_EQ(fs::hard_link_count(d + "/linked"), 2u);
  EXPECT_EQ(NamesIn(d), (std::set<std::string>{"linked", "log", "other", "plain"}));
}

// A write that fails (past the file-size limit, as on a full disk) is a 500 with the write's
// text, and a replaced file keeps its old content.
TEST(FSUploadTest, WriteFailingPartWayIs500AndLosesNothing) {
  TempDir t;
  const std::string path = t.path() + "/limited";
  WriteFile(path, "old content");
  std::string got = test_support::InChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{.rlim_cur = 1000, .rlim_max = 1000};
    setrlimit(RLIMIT_FSIZE, &lim);
    Reply r = upload("path=" + path, std::string(5000, 'z'));
    return std::to_string(r.status) + " " + r.body;
  });
  EXPECT_EQ(got,
            "500 "
            R"({"error":"write )" +
                path + R"(: file too large"})");
  EXPECT_EQ(ReadFile(path), "old content");
  EXPECT_EQ(NamesIn(t.path()), std::set<std::string>{"limited"});
}

}  // namespace
}  // namespace server
