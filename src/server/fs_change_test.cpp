#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "base/json_reader.h"
#include "server/fs_delete.h"
#include "server/fs_mkdir.h"
#include "server/fs_rename.h"
#include "server/fs_write.h"
#include "test_support/fake_http.h"
#include "test_support/files.h"
#include "test_support/in_child.h"
#include "test_support/temp_dir.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using http::testing::FakeRequest;
using http::testing::RecordingWriter;
using Endpoint = http::Handler (*)();

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

using test_support::Expand;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

struct Reply {
  int status;
  std::string body;  // without the final newline
  bool tooLarge;     // the body limit tripped (the connection would close)
};

Reply call(Endpoint endpoint, std::string body, std::string method = "POST") {
  FakeRequest req(std::move(method), "/api/fs/x", std::move(body));
  RecordingWriter w;
  endpoint()(w, req.request);
  std::string text = w.body();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return {w.code(), text, req.tooLarge};
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The layout every case starts from:
//   file.txt ("hello"), dir/inner.txt ("in"), empty/, link -> dir, fifo (a named pipe)
void makeLayout(const std::string& d) {
  WriteFile(d + "/file.txt", "hello");
  fs::create_directory(d + "/dir");
  WriteFile(d + "/dir/inner.txt", "in");
  fs::create_directory(d + "/empty");
  fs::create_directory_symlink(d + "/dir", d + "/link");
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
}

// Checks that the layout's files still hold what they did.
void layoutKept(const std::string& d) {
  EXPECT_EQ(ReadFile(d + "/file.txt"), "hello");
  EXPECT_EQ(ReadFile(d + "/dir/inner.txt"), "in");
}

struct Case {
  const char* name;
  Endpoint endpoint;
  const char* body;  // "$D" stands for the case's directory
  int status;
  const char* reply;
  std::function<void(const std::string& d)> check;            // state after the call, or null
  std::function<void(const std::string& d)> setup = nullptr;  // more than the layout, or null
};

TEST(FSChangeTest, EdgeCases) {
  const Case kCases[] = {
      // write
      {"write new file", &FSWriteEndpoint, R"({"path":"$D/new.txt","content":"hello"})", 200,
       R"({"bytes":5,"path":"$D/new.txt"})",
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/new.txt"), "hello"); }},
      {"append", &FSWriteEndpoint, R"({"path":"$D/file.txt","content":"!!","append":true})", 200,
       R"({"bytes":2,"path":"$D/file.txt"})",
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/file.txt"), "hello!!"); }},
      {"replace", &FSWriteEndpoint, R"({"path":"$D/file.txt","content":"!!"})", 200,
       R"({"bytes":2,"path":"$D/file.txt"})",
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/file.txt"), "!!"); }},
      {"empty content empties", &FSWriteEndpoint, R"({"path":"$D/file.txt"})", 200,
       R"({"bytes":0,"path":"$D/file.txt"})",
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/file.txt"), ""); }},
      {"empty content creates", &FSWriteEndpoint, R"({"path":"$D/e.txt","content":""})", 200,
       R"({"bytes":0,"path":"$D/e.txt"})",
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/e.txt"), ""); }},
      {"base64", &FSWriteEndpoint, R"({"path":"$D/b.bin","content":"aGk=","encoding":"base64"})",
       200, R"({"bytes":2,"path":"$D/b.bin"})",
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/b.bin"), "hi"); }},
      {"BASE64 is plain text", &FSWriteEndpoint,
       R"({"path":"$D/b.txt","content":"aGk=","encoding":"BASE64"})", 200,
       R"({"bytes":4,"path":"$D/b.txt"})",
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/b.txt"), "aGk="); }},
      {"bad base64 leaves the file", &FSWriteEndpoint,
       R"({"path":"$D/file.txt","content":"%%%","encoding":"base64"})", 400,
       R"({"error":"base64: illegal base64 data at input byte 0"})",
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/file.txt"), "hello"); }},
      {"bad base64 creates nothing", &FSWriteEndpoint,
       R"({"path":"$D/x/new.bin","mkdirs":true,"content":"aGk","encoding":"base64"})", 400,
       R"({"error":"base64: illegal base64 data at input byte 0"})",
       [](const std::string& d) { EXPECT_FALSE(exists(d + "/x")); }},
      {"body cut short leaves the file", &FSWriteEndpoint,
       R"({"path":"$D/file.txt","content":"new conte)", 400,
       R"({"error":"invalid JSON: unexpected EOF"})",
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/file.txt"), "hello"); }},
      {"missing parent", &FSWriteEndpoint, R"({"path":"$D/a/b/f.txt","content":"x"})", 400,
       R"({"error":"open $D/a/b/f.txt: no such file or directory"})",
       [](const std::string& d) { EXPECT_FALSE(exists(d + "/a")); }},
      {"mkdirs", &FSWriteEndpoint, R"({"path":"$D/a/b/f.txt","content":"x","mkdirs":true})", 200,
       R"({"bytes":1,"path":"$D/a/b/f.txt"})",
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/a/b/f.txt"), "x"); }},
      {"mkdirs through a file", &FSWriteEndpoint,
       R"({"path":"$D/file.txt/sub/f","content":"x","mkdirs":true})", 400,
       R"({"error":"mkdir $D/file.txt: not a directory"})", nullptr},
      {"write onto a directory", &FSWriteEndpoint, R"({"path":"$D/dir","content":"x"})", 400,
       R"({"error":"open $D/dir: is a directory"})", nullptr},
      {"write without path", &FSWriteEndpoint, R"({"content":"x"})", 400,
       R"({"error":"path is required"})", nullptr},
      {"write empty body", &FSWriteEndpoint, "", 400, R"({"error":"invalid JSON: EOF"})", nullptr},
      {"write body not JSON", &FSWriteEndpoint, "path=x", 400,
       R"({"error":"invalid JSON: invalid character 'p' looking for beginning of value"})",
       nullptr},
      {"write wrong type", &FSWriteEndpoint, R"({"path":"$D/n","content":5})", 400,
       R"({"error":"invalid JSON: cannot read number into field content of type string"})",
       [](const std::string& d) { EXPECT_FALSE(exists(d + "/n")); }},
      {"write to a pipe nobody reads", &FSWriteEndpoint, R"({"path":"$D/fifo","content":"x"})", 400,
       R"({"error":"open $D/fifo: no such device or address"})", nullptr},
      {"write keys in other case, unknown keys, text after", &FSWriteEndpoint,
       R"({"PATH":"$D/k.txt","Content":"k","other":[1]} trailing {)", 200,
       R"({"bytes":1,"path":"$D/k.txt"})",
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/k.txt"), "k"); }},
      // mkdir
      {"mkdir nested", &FSMkdirEndpoint, R"({"path":"$D/m/n/o"})", 200, R"({"path":"$D/m/n/o"})",
       [](const std::string& d) { EXPECT_TRUE(fs::is_directory(d + "/m/n/o")); }},
      {"mkdir existing", &FSMkdirEndpoint, R"({"path":"$D/dir"})", 200, R"({"path":"$D/dir"})",
       nullptr},
      {"mkdir through a link to a directory", &FSMkdirEndpoint, R"({"path":"$D/link/sub"})", 200,
       R"({"path":"$D/link/sub"})",
       [](const std::string& d) { EXPECT_TRUE(fs::is_directory(d + "/dir/sub")); }},
      {"mkdir below a file", &FSMkdirEndpoint, R"({"path":"$D/file.txt/x"})", 400,
       R"({"error":"mkdir $D/file.txt: not a directory"})", nullptr},
      {"mkdir on a file", &FSMkdirEndpoint, R"({"path":"$D/file.txt"})", 400,
       R"({"error":"mkdir $D/file.txt: not a directory"})", nullptr},
      {"mkdir body not JSON", &FSMkdirEndpoint, "{", 400, R"({"error":"path is required"})",
       nullptr},
      {"mkdir empty path", &FSMkdirEndpoint, R"({"path":""})", 400,
       R"({"error":"path is required"})", nullptr},
      // delete
      {"delete file", &FSDeleteEndpoint, R"({"path":"$D/file.txt"})", 200,
       R"({"deleted":true,"path":"$D/file.txt"})",
       [](const std::string& d) { EXPECT_FALSE(exists(d + "/file.txt")); }},
      {"delete empty dir", &FSDeleteEndpoint, R"({"path":"$D/empty"})", 200,
       R"({"deleted":true,"path":"$D/empty"})",
       [](const std::string& d) { EXPECT_FALSE(exists(d + "/empty")); }},
      {"delete non-empty dir", &FSDeleteEndpoint, R"({"path":"$D/dir"})", 400,
       R"({"error":"remove $D/dir: directory not empty"})",
       [](const std::string& d) { EXPECT_TRUE(exists(d + "/dir/inner.txt")); }},
      {"delete missing", &FSDeleteEndpoint, R"({"path":"$D/missing"})", 400,
       R"({"error":"remove $D/missing: no such file or directory"})", nullptr},
      {"delete below a file", &FSDeleteEndpoint, R"({"path":"$D/file.txt/x"})", 400,
       R"({"error":"remove $D/file.txt/x: not a directory"})", nullptr},
      {"delete tree", &FSDeleteEndpoint, R"({"path":"$D/dir","recursive":true})", 200,
       R"({"deleted":true,"path":"$D/dir"})",
       [](const std::string& d) { EXPECT_FALSE(exists(d + "/dir")); }},
      {"delete tree, trailing slash", &FSDeleteEndpoint, R"({"path":"$D/dir/","recursive":true})",
       200, R"({"deleted":true,"path":"$D/dir/"})",
       [](const std::string& d) { EXPECT_FALSE(exists(d + "/dir")); }},
      {"delete missing tree", &FSDeleteEndpoint, R"({"path":"$D/missing/x","recursive":true})", 200,
       R"({"deleted":true,"path":"$D/missing/x"})", nullptr},
      {"delete dot", &FSDeleteEndpoint, R"({"path":".","recursive":true})", 400,
       R"({"error":"RemoveAll .: invalid argument"})", nullptr},
      {"delete dir/.", &FSDeleteEndpoint, R"({"path":"$D/dir/.","recursive":true})", 400,
       R"({"error":"RemoveAll $D/dir/.: invalid argument"})",
       [](const std::string& d) { EXPECT_TRUE(exists(d + "/dir/inner.txt")); }},
      {"delete dir/./", &FSDeleteEndpoint, R"({"path":"$D/dir/./","recursive":true})", 400,
       R"({"error":"RemoveAll $D/dir/./: invalid argument"})", layoutKept},
      {"delete dir/..", &FSDeleteEndpoint, R"({"path":"$D/dir/..","recursive":true})", 400,
       R"({"error":"RemoveAll $D/dir/..: invalid argument"})", layoutKept},
      {"delete link", &FSDeleteEndpoint, R"({"path":"$D/link"})", 200,
       R"({"deleted":true,"path":"$D/link"})",
       [](const std::string& d) {
         EXPECT_FALSE(exists(d + "/link"));
         EXPECT_EQ(ReadFile(d + "/dir/inner.txt"), "in");
       }},
      {"delete link recursively", &FSDeleteEndpoint, R"({"path":"$D/link","recursive":true})", 200,
       R"({"deleted":true,"path":"$D/link"})",
       [](const std::string& d) {
         EXPECT_FALSE(exists(d + "/link"));
         EXPECT_EQ(ReadFile(d + "/dir/inner.txt"), "in");
       }},
      {"delete link/ recursively", &FSDeleteEndpoint, R"({"path":"$D/link/","recursive":true})",
       200, R"({"deleted":true,"path":"$D/link/"})",
       [](const std::string& d) {
         EXPECT_FALSE(exists(d + "/link"));
         EXPECT_EQ(ReadFile(d + "/dir/inner.txt"), "in");
       }},
      {"delete body not JSON", &FSDeleteEndpoint, "[]", 400, R"({"error":"path is required"})",
       nullptr},
      // rename
      {"rename file", &FSRenameEndpoint, R"({"from":"$D/file.txt","to":"$D/moved.txt"})", 200,
       R"({"from":"$D/file.txt","to":"$D/moved.txt"})",
       [](const std::string& d) {
         EXPECT_FALSE(exists(d + "/file.txt"));
         EXPECT_EQ(ReadFile(d + "/moved.txt"), "hello");
       }},
      {"rename onto a file", &FSRenameEndpoint, R"({"from":"$D/dir/inner.txt","to":"$D/file.txt"})",
       200, R"({"from":"$D/dir/inner.txt","to":"$D/file.txt"})",
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/file.txt"), "in"); }},
      {"rename onto a directory", &FSRenameEndpoint, R"({"from":"$D/file.txt","to":"$D/empty"})",
       400, R"({"error":"rename $D/file.txt $D/empty: file exists"})",
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/file.txt"), "hello"); }},
      {"rename a directory onto an empty one", &FSRenameEndpoint,
       R"({"from":"$D/dir","to":"$D/empty"})", 400,
       R"({"error":"rename $D/dir $D/empty: file exists"})", nullptr},
      {"rename missing onto a directory", &FSRenameEndpoint,
       R"({"from":"$D/missing","to":"$D/dir"})", 400,
       R"({"error":"rename $D/missing $D/dir: no such file or directory"})", nullptr},
      {"rename missing", &FSRenameEndpoint, R"({"from":"$D/missing","to":"$D/new"})", 400,
       R"({"error":"rename $D/missing $D/new: no such file or directory"})", nullptr},
      {"rename a directory onto itself", &FSRenameEndpoint, R"({"from":"$D/dir","to":"$D/dir"})",
       400, R"({"error":"rename $D/dir $D/dir: file exists"})", nullptr},
      {"rename between two paths of one directory", &FSRenameEndpoint,
       R"({"from":"$D/dir","to":"$D/dir/"})", 200, R"({"from":"$D/dir","to":"$D/dir/"})",
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/dir/inner.txt"), "in"); }},
      {"rename onto a link to a directory replaces the link", &FSRenameEndpoint,
       R"({"from":"$D/file.txt","to":"$D/link"})", 200, R"({"from":"$D/file.txt","to":"$D/link"})",
       [](const std::string& d) {
         EXPECT_EQ(ReadFile(d + "/link"), "hello");
         EXPECT_EQ(ReadFile(d + "/dir/inner.txt"), "in");
       }},
      {"rename noReplace onto a file", &FSRenameEndpoint,
       R"({"from":"$D/dir/inner.txt","to":"$D/file.txt","noReplace":true})", 400,
       R"({"error":"rename $D/dir/inner.txt $D/file.txt: file exists"})",
       [](const std::string& d) {
         layoutKept(d);
         EXPECT_TRUE(exists(d + "/dir/inner.txt"));
       }},
      {"rename noReplace onto a dangling link", &FSRenameEndpoint,
       R"({"from":"$D/file.txt","to":"$D/dangling","noReplace":true})", 400,
       R"({"error":"rename $D/file.txt $D/dangling: file exists"})", layoutKept,
       /*setup=*/[](const std::string& d) { fs::create_symlink(d + "/gone", d + "/dangling"); }},
      {"rename noReplace onto a directory", &FSRenameEndpoint,
       R"({"from":"$D/dir","to":"$D/empty","noReplace":true})", 400,
       R"({"error":"rename $D/dir $D/empty: file exists"})", layoutKept},
      {"rename noReplace to a free name", &FSRenameEndpoint,
       R"({"from":"$D/dir","to":"$D/moved","noReplace":true})", 200,
       R"({"from":"$D/dir","to":"$D/moved"})",
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/moved/inner.txt"), "in"); }},
      {"rename noReplace of a missing file", &FSRenameEndpoint,
       R"({"from":"$D/missing","to":"$D/new","noReplace":true})", 400,
       R"({"error":"rename $D/missing $D/new: no such file or directory"})", nullptr},
      {"rename with only from", &FSRenameEndpoint, R"({"from":"$D/file.txt"})", 400,
       R"({"error":"from and to are required"})", nullptr},
      {"rename body not JSON", &FSRenameEndpoint, "from", 400,
       R"({"error":"from and to are required"})", nullptr},
      // A NUL byte would cut the path short at the system call and name another file.
      {"write NUL", &FSWriteEndpoint, R"({"path":"$D/file.txt\u0000.tmp","content":"x"})", 400,
       R"({"error":"open $D/file.txt\u0000.tmp: invalid argument"})", layoutKept},
      {"mkdir NUL", &FSMkdirEndpoint, R"({"path":"$D/made\u0000/x"})", 400,
       R"({"error":"mkdir $D/made\u0000/x: invalid argument"})",
       [](const std::string& d) { EXPECT_FALSE(exists(d + "/made")); }},
      {"delete NUL", &FSDeleteEndpoint, R"({"path":"$D/file.txt\u0000.tmp"})", 400,
       R"({"error":"remove $D/file.txt\u0000.tmp: invalid argument"})", layoutKept},
      {"delete tree NUL", &FSDeleteEndpoint, R"({"path":"$D/dir\u0000","recursive":true})", 400,
       R"({"error":"RemoveAll $D/dir\u0000: invalid argument"})", layoutKept},
      {"rename NUL", &FSRenameEndpoint, R"({"from":"$D/file.txt\u0000x","to":"$D/new"})", 400,
       R"({"error":"rename $D/file.txt\u0000x $D/new: invalid argument"})",
       [](const std::string& d) {
         layoutKept(d);
         EXPECT_FALSE(exists(d + "/new"));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string& d = tmp.path();
    makeLayout(d);
    if (c.setup) c.setup(d);
    Reply got = call(c.endpoint, Expand(c.body, "$D", d));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, Expand(c.reply, "$D", d));
    if (c.check) c.check(d);
  }
}

TEST(FSChangeTest, OnlyPost) {
  for (Endpoint e : {&FSWriteEndpoint, &FSMkdirEndpoint, &FSDeleteEndpoint, &FSRenameEndpoint}) {
    for (const char* method : {"GET", "post", "PUT"}) {
      Reply got = call(e, R"({"path":"/tmp/never","from":"/a","to":"/b"})", method);
      EXPECT_EQ(got.status, 405) << method;
      EXPECT_EQ(got.body, R"({"error":"POST required"})");
    }
  }
}

TEST(FSChangeTest, CreatedModesFollowTheMask) {
  TempDir tmp;
  mode_t old = umask(027);
  Reply wrote = call(&FSWriteEndpoint,
                     R"({"path":")" + tmp.path() + R"(/p/q/f","content":"x","mkdirs":true})");
  Reply made = call(&FSMkdirEndpoint, R"({"path":")" + tmp.path() + R"(/m"})");
  umask(old);
  EXPECT_EQ(wrote.status, 200);
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(modeOf(tmp.path() + "/p/q/f"), 0640u);
  EXPECT_EQ(modeOf(tmp.path() + "/p"), 0750u);
  EXPECT_EQ(modeOf(tmp.path() + "/p/q"), 0750u);
  EXPECT_EQ(modeOf(tmp.path() + "/m"), 0750u);

  // An existing file keeps its mode.
  chmod((tmp.path() + "/p/q/f").c_str(), 0600);
  call(&FSWriteEndpoint, R"({"path":")" + tmp.path() + R"(/p/q/f","content":"y"})");
  EXPECT_EQ(modeOf(tmp.path() + "/p/q/f"), 0600u);
  EXPECT_EQ(ReadFile(tmp.path() + "/p/q/f"), "y");
}

TEST(FSChangeTest, WriteBodyLimitIs64MiB) {
  TempDir tmp;
  const std::string head = R"({"path":")" + tmp.path() + R"(/big","content":")";
  const size_t limit = 64 << 20;
  // A body of exactly the limit is written; one byte more is refused and closes the connection.
  std::string body = head + std::string(limit - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(body.size(), limit);
  Reply ok = call(&FSWriteEndpoint, body);
  EXPECT_EQ(ok.status, 200);
  EXPECT_FALSE(ok.tooLarge);
  EXPECT_EQ(fs::file_size(tmp.path() + "/big"), limit - head.size() - 2);

  body.insert(head.size(), "b");
  Reply over = call(&FSWriteEndpoint, body);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, R"({"error":"invalid JSON: http: request body too large"})");
  EXPECT_TRUE(over.tooLarge);
  EXPECT_EQ(fs::file_size(tmp.path() + "/big"), limit - head.size() - 2);
}

// The body limit counts only the bytes the first value needs: what follows it is not read.
TEST(FSChangeTest, BodyLimitCountsOnlyTheValue) {
  constexpr int64_t kLimit = 1 << 20;
  struct Case {
    size_t valueSize;
    const char* after;
    bool ok;
  };
  const Case kCases[] = {
      {kLimit, "", true},
      {kLimit, "   and more text after the value", true},
      {kLimit + 1, "", false},
  };
  for (const Case& c : kCases) {
    std::string body = R"({"path":")" + std::string(c.valueSize - 11, 'p') + R"("})" + c.after;
    ASSERT_EQ(body.size(), c.valueSize + strlen(c.after));
    FakeRequest req("POST", "/api/fs/write", body);
    req.request.body.SetLimit(kLimit);
    auto text =
        base::json::ReadFirstValue([&](std::span<char> buf) { return req.request.body.Read(buf); });
    if (c.ok) {
      ASSERT_TRUE(text.has_value()) << text.error();
      EXPECT_EQ(text->size(), c.valueSize);
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error(), "http: request body too large");
    }
  }
}

TEST(FSChangeTest, WriteFailingPartWayIs500AndLosesNothing) {
  TempDir tmp;
  const std::string path = tmp.path() + "/limited";
  const std::string fresh = tmp.path() + "/fresh";
  WriteFile(path, "old content");
  std::string got = test_support::InChild([&] {
    // Past the file-size limit write(2) fails with EFBIG (SIGXFSZ would end the process), as
    // it fails with ENOSPC on a full disk.
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{.rlim_cur = 1000, .rlim_max = 1000};
    setrlimit(RLIMIT_FSIZE, &lim);
    std::string out;
    for (const std::string& p : {path, fresh}) {
      Reply r = call(&FSWriteEndpoint,
                     R"({"path":")" + p + R"(","content":")" + std::string(5000, 'z') + "\"}");
      out += std::to_string(r.status) + " " + r.body + "\n";
    }
    return out;
  });
  EXPECT_EQ(got,
            "500 "
            R"({"error":"write )" +
                path +
                R"(: file too large"})"
                "\n"
                "500 "
                R"({"error":"write )" +
                fresh +
                R"(: file too large"})"
                "\n");
  // The old content is whole, the new file was never made, and no temporary file is left.
  EXPECT_EQ(ReadFile(path), "old content");
  EXPECT_FALSE(exists(fresh));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

// A replacing write keeps what others see of the file: a second hard link sees the new content,
// a symbolic link stays a link to the file that gets it, and the file keeps its mode.
TEST(FSChangeTest, ReplacingWriteKeepsLinksAndMode) {
  TempDir tmp;
  const std::string& d = tmp.path();
  WriteFile(d + "/linked", "old");
  ASSERT_EQ(link((d + "/linked").c_str(), (d + "/other-name").c_str()), 0);
  WriteFile(d + "/target", "old");
  ASSERT_EQ(chmod((d + "/target").c_str(), 0751), 0);
  fs::create_symlink("target", d + "/symlink");
  for (const char* name : {"linked", "symlink"}) {
    Reply r = call(&FSWriteEndpoint, R"({"path":")" + d + "/" + name + R"(","content":"new"})");
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(ReadFile(d + "/other-name"), "new");
  EXPECT_EQ(fs::hard_link_count(d + "/linked"), 2u);
  EXPECT_TRUE(fs::is_symlink(d + "/symlink"));
  EXPECT_EQ(ReadFile(d + "/target"), "new");
  EXPECT_EQ(modeOf(d + "/target"), 0751u);
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 4);
}

// A recursive delete of the root folder, in any spelling, is refused and removes nothing. Run
// where "/" is a scratch folder (a child process confined to it), never the real root.
TEST(FSChangeTest, RecursiveDeleteOfTheRootIsRefused) {
  TempDir tmp;
  const std::string& d = tmp.path();
  fs::create_directories(d + "/keep/deep");
  WriteFile(d + "/keep/deep/file", "kept");
  WriteFile(d + "/top", "kept");
  std::string got = test_support::InChild([&] {
    bool confined = chroot(d.c_str()) == 0 ||
                    (unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && chroot(d.c_str()) == 0);
    if (!confined || chdir("/") != 0) return std::string("skip");
    std::string out;
    for (const char* root : {"/", "//", "/..", "/./", "///", "/keep/../", "/keep/deep/../.."}) {
      Reply r =
          call(&FSDeleteEndpoint, std::string(R"({"path":")") + root + R"(","recursive":true})");
      out += std::to_string(r.status) + " " + r.body + "\n";
    }
    return out;
  });
  if (got == "skip") GTEST_SKIP() << "cannot confine a child process to a scratch root";
  EXPECT_EQ(got,
            "400 {\"error\":\"RemoveAll /: refusing to remove the root folder\"}\n"
            "400 {\"error\":\"RemoveAll //: refusing to remove the root folder\"}\n"
            "400 {\"error\":\"RemoveAll /..: refusing to remove the root folder\"}\n"
            "400 {\"error\":\"RemoveAll /./: refusing to remove the root folder\"}\n"
            "400 {\"error\":\"RemoveAll ///: refusing to remove the root folder\"}\n"
            "400 {\"error\":\"RemoveAll /keep/../: refusing to remove the root folder\"}\n"
            "400 {\"error\":\"RemoveAll /keep/deep/../..: refusing to remove the root "
            "folder\"}\n");
  EXPECT_EQ(ReadFile(d + "/keep/deep/file"), "kept");
  EXPECT_EQ(ReadFile(d + "/top"), "kept");
}

TEST(FSChangeTest, RecursiveDeleteNeverFollowsLinks) {
  TempDir tmp;
  const std::string& d = tmp.path();
  fs::create_directories(d + "/outside/deep");
  WriteFile(d + "/outside/keep.txt", "keep");
  WriteFile(d + "/outside/deep/keep2.txt", "keep");
  fs::create_directories(d + "/tree/sub/subsub");
  WriteFile(d + "/tree/a.txt", "a");
  WriteFile(d + "/tree/sub/subsub/b.txt", "b");
  fs::create_directory_symlink(d + "/outside", d + "/tree/out");
  fs::create_directory_symlink(d + "/outside", d + "/tree/sub/subsub/out2");
  fs::create_symlink(d + "/outside/keep.txt", d + "/tree/sub/filelink");
  fs::create_directory_symlink("..", d + "/tree/sub/up");

  Reply r = call(&FSDeleteEndpoint, R"({"path":")" + d + R"(/tree","recursive":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(exists(d + "/tree"));
  EXPECT_EQ(ReadFile(d + "/outside/keep.txt"), "keep");
  EXPECT_EQ(ReadFile(d + "/outside/deep/keep2.txt"), "keep");
}

TEST(FSChangeTest, RecursiveDeleteRemovesWhatItCanAndReportsTheFirstFailure) {
  TempDir tmp;
  const std::string& d = tmp.path();
  fs::create_directories(d + "/tree/stuck");
  fs::create_directories(d + "/tree/z/zz");
  WriteFile(d + "/tree/a.txt", "a");
  WriteFile(d + "/tree/z/zz/c.txt", "c");
  std::string got = test_support::InChild([&]() -> std::string {
    if (geteuid() == 0) {
      // Permissions do not stop root; a mount point does (rmdir says EBUSY).
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
          mount("tmpfs", (d + "/tree/stuck").c_str(), "tmpfs", 0, "size=64k") != 0) {
        return "skip";
      }
      WriteFile(d + "/tree/stuck/f", "f");
    } else {
      WriteFile(d + "/tree/stuck/f", "f");
      chmod((d + "/tree/stuck").c_str(), 0555);
    }
    Reply r = call(&FSDeleteEndpoint, R"({"path":")" + d + R"(/tree","recursive":true})");
    return std::to_string(r.status) + " " + r.body;
  });
  if (got == "skip") GTEST_SKIP() << "cannot make an entry that resists removal";
  const std::string want = geteuid() == 0 ? "unlinkat " + d + "/tree/stuck: device or resource busy"
                                          : "unlinkat " + d + "/tree/stuck/f: permission denied";
  EXPECT_EQ(got, R"(400 {"error":")" + want + R"("})");
  EXPECT_TRUE(exists(d + "/tree/stuck"));
  EXPECT_FALSE(exists(d + "/tree/a.txt"));
  EXPECT_FALSE(exists(d + "/tree/z"));
}

TEST(FSChangeTest, RenameAcrossFileSystems) {
  TempDir tmp;
  struct stat a, b;
  if (stat(tmp.path().c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on another file system than /tmp";
  }
  const std::string from = tmp.path() + "/f";
  const std::string to = "/dev/shm/qv-fschange-" + std::to_string(getpid());
  WriteFile(from, "x");
  Reply r = call(&FSRenameEndpoint, R"({"from":")" + from + R"(","to":")" + to + R"("})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"rename )" + from + " " + to + R"(: invalid cross-device link"})");
  EXPECT_TRUE(exists(from));
  EXPECT_FALSE(exists(to));
}

}  // namespace
}  // namespace server
