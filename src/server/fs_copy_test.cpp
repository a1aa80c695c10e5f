#include "server/fs_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "test_support/fake_http.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using http::testing::FakeRequest;
using http::testing::RecordingWriter;
using test_support::Expand;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

std::string expand(std::string_view text, const std::string& dir, const std::string& other) {
  return Expand(Expand(text, "$D", dir), "$O", other);
}

// $D/file.txt (mode 0640, an old time), $D/tree with a file, a hard link to it, a link, a
// sub-folder and a named pipe, and $D/existing.
void makeLayout(const std::string& d) {
  WriteFile(d + "/file.txt", "hello", 0640);
  struct timespec times[2] = {{.tv_sec = 1000000000, .tv_nsec = 0},
                              {.tv_sec = 1000000000, .tv_nsec = 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (d + "/file.txt").c_str(), times, 0), 0);
  fs::create_directories(d + "/tree/sub");
  WriteFile(d + "/tree/a", "aaa");
  WriteFile(d + "/tree/sub/b", "bb");
  fs::create_hard_link(d + "/tree/a", d + "/tree/hard");
  fs::create_symlink("sub/b", d + "/tree/link");
  ASSERT_EQ(mkfifo((d + "/tree/fifo").c_str(), 0644), 0);
  WriteFile(d + "/existing", "mine");
}

// The names in `dir` that no copy should leave (temporary files and folders).
size_t leftovers(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) ++n;
  }
  return n;
}

TEST(FSCopyTest, Cases) {
  // $O is another file system (/dev/shm) where it is one; cases that use it are skipped
  // otherwise.
  struct Case {
    const char* name;
    const char* body;
    int status;
    const char* reply;  // null when the check says enough
    std::function<void(const std::string& d, const std::string& o)> check;
  };
  const Case kCases[] = {
      {"file", R"({"from":"$D/file.txt","to":"$D/copy.txt"})", 200,
       R"({"bytes":5,"from":"$D/file.txt","to":"$D/copy.txt"})",
       [](const std::string& d, const std::string&) {
         EXPECT_EQ(ReadFile(d + "/copy.txt"), "hello");
         struct stat st;
         ASSERT_EQ(stat((d + "/copy.txt").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0640u);
         EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
       }},
      {"file over a file", R"({"from":"$D/file.txt","to":"$D/existing"})", 200,
       R"({"bytes":5,"from":"$D/file.txt","to":"$D/existing"})",
       [](const std::string& d, const std::string&) {
         EXPECT_EQ(ReadFile(d + "/existing"), "hello");
       }},
      {"noReplace over a file", R"({"from":"$D/file.txt","to":"$D/existing","noReplace":true})",
       400, R"({"error":"copy $D/file.txt $D/existing: file exists"})",
       [](const std::string& d, const std::string&) {
         EXPECT_EQ(ReadFile(d + "/existing"), "mine");
       }},
      {"file onto a folder", R"({"from":"$D/file.txt","to":"$D/tree"})", 400,
       R"({"error":"copy $D/file.txt $D/tree: is a directory"})", nullptr},
      {"folder without recursive", R"({"from":"$D/tree","to":"$D/t2"})", 400,
       R"({"error":"copy $D/tree $D/t2: is a directory"})",
       [](const std::string& d, const std::string&) { EXPECT_FALSE(fs::exists(d + "/t2")); }},
      {"missing", R"({"from":"$D/missing","to":"$D/t2"})", 400,
       R"({"error":"copy $D/missing $D/t2: no such file or directory"})", nullptr},
      {"a link is copied as its target", R"({"from":"$D/tree/link","to":"$D/b"})", 200,
       R"({"bytes":2,"from":"$D/tree/link","to":"$D/b"})",
       [](const std::string& d, const std::string&) {
         EXPECT_FALSE(fs::is_symlink(d + "/b"));
         EXPECT_EQ(ReadFile(d + "/b"), "bb");
       }},
      {"tree", R"({"from":"$D/tree","to":"$D/t2","recursive":true})", 200,
       R"({"bytes":8,"from":"$D/tree","skipped":["$D/tree/fifo"],"to":"$D/t2"})",
       [](const std::string& d, const std::string&) {
         EXPECT_EQ(ReadFile(d + "/t2/a"), "aaa");
         EXPECT_EQ(ReadFile(d + "/t2/sub/b"), "bb");
         EXPECT_EQ(fs::read_symlink(d + "/t2/link"), "sub/b");
         EXPECT_EQ(fs::hard_link_count(d + "/t2/hard"), 1u);
         EXPECT_FALSE(fs::exists(fs::symlink_status(d + "/t2/fifo")));
       }},
      {"tree onto an existing name", R"({"from":"$D/tree","to":"$D/existing","recursive":true})",
       400, R"({"error":"copy $D/tree $D/existing: file exists"})",
       [](const std::string& d, const std::string&) {
         EXPECT_EQ(ReadFile(d + "/existing"), "mine");
       }},
      {"tree into itself", R"({"from":"$D/tree","to":"$D/tree/sub/again","recursive":true})", 400,
       R"({"error":"copy $D/tree $D/tree/sub/again: a folder cannot be copied into itself"})",
       [](const std::string& d, const std::string&) {
         EXPECT_FALSE(fs::exists(d + "/tree/sub/again"));
         EXPECT_EQ(leftovers(d + "/tree/sub"), 0u);
       }},
      {"file to another file system", R"({"from":"$D/file.txt","to":"$O/f"})", 200,
       R"({"bytes":5,"from":"$D/file.txt","to":"$O/f"})",
       [](const std::string&, const std::string& o) { EXPECT_EQ(ReadFile(o + "/f"), "hello"); }},
      {"tree to another file system", R"({"from":"$D/tree","to":"$O/t","recursive":true})", 200,
       R"({"bytes":8,"from":"$D/tree","skipped":["$D/tree/fifo"],"to":"$O/t"})",
       [](const std::string&, const std::string& o) { EXPECT_EQ(ReadFile(o + "/t/sub/b"), "bb"); }},
      {"a file of /proc, which reports no size", R"({"from":"/proc/self/limits","to":"$D/l"})", 200,
       nullptr,
       [](const std::string& d, const std::string&) {
         EXPECT_NE(ReadFile(d + "/l").value_or("").find("Max open files"), std::string::npos);
       }},
      {"a named pipe", R"({"from":"$D/tree/fifo","to":"$D/p"})", 400,
       R"({"error":"copy $D/tree/fifo $D/p: invalid argument"})",
       [](const std::string& d, const std::string&) { EXPECT_FALSE(fs::exists(d + "/p")); }},
      {"with only from", R"({"from":"$D/file.txt"})", 400,
       R"({"error":"from and to are required"})", nullptr},
  };
  struct stat tmpSt, shmSt;
  TempDir probe;
  bool otherFs = stat(probe.path().c_str(), &tmpSt) == 0 && stat("/dev/shm", &shmSt) == 0 &&
                 tmpSt.st_dev != shmSt.st_dev && access("/dev/shm", W_OK) == 0;
  for (const Case& c : kCases) {
    if (std::string(c.body).find("$O") != std::string::npos && !otherFs) {
      std::cerr << "skipped (no /dev/shm on another file system): " << c.name << "\n";
      continue;
    }
    TempDir d;
    std::string other = "/dev/shm/qv-copy-" + std::to_string(getpid());
    fs::create_directory(other);
    makeLayout(d.path());
    FakeRequest req("POST", "/api/fs/copy", expand(c.body, d.path(), other));
    RecordingWriter w;
    FSCopyEndpoint()(w, req.request);
    EXPECT_EQ(w.code(), c.status) << c.name;
    if (c.reply) {
      EXPECT_EQ(w.body(), expand(c.reply, d.path(), other) + "\n") << c.name;
    }
    if (c.check) c.check(d.path(), other);
    EXPECT_EQ(leftovers(d.path()), 0u) << c.name;
    EXPECT_EQ(leftovers(other), 0u) << c.name;
    fs::remove_all(other);
  }
}

}  // namespace
}  // namespace server
