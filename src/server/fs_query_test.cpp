#include "server/fs_query.h"
#include "http/date.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/etag.h"
#include "base/path.h"
#include "base/text.h"
#include "server/server.h"
#include "test_support/fake_http.h"
#include "test_support/temp_dir.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using http::testing::FakeRequest;
using http::testing::RecordingWriter;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

using test_support::TempDir;

// Percent-encodes a query value ("/" and the like kept; blanks as %20).
std::string queryEscape(std::string_view s) { return base::PercentEncode(s, "/.-_"); }

// Runs the request through the server with the token, so that the access guard hands it on.
RecordingWriter api(const Server& s, const std::string& method, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeRequest req(method, target);
  req.request.headers.Add("X-QuoVenk-Token", kToken);
  for (auto& [name, value] : headers) req.request.headers.Add(name, value);
  RecordingWriter w;
  s.ServeHTTP(w, req.request);
  return w;
}

// The values of `key` in a JSON body, in order (string values only).
std::vector<std::string> stringsOf(const std::string& body, const std::string& key) {
  std::vector<std::string> out;
  std::regex re("\"" + key + "\":\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// Sets TZ for the duration of a scope.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = getenv("TZ");
    if (old) old_ = old;
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(FsQueryTest, ModeTextLettersInFixedOrder) {
  struct Case {
    mode_t mode;
    const char* text;
  };
  constexpr Case kCases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},    {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},    {S_IFDIR | 01777, "dtrwxrwxrwx"},
      {S_IFREG | 04755, "urwxr-xr-x"},   {S_IFDIR | 02775, "dgrwxrwxr-x"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},   {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFIFO | 0644, "prw-r--r--"},    {S_IFSOCK | 0755, "Srwxr-xr-x"},
      {S_IFREG | 07000, "ugt---------"}, {S_IFREG | 0, "----------"},
      {S_IFREG | 0421, "-r---w---x"},    {S_IFCHR | 06620, "Dugcrw--w----"},
  };
  for (const auto& c : kCases) EXPECT_EQ(modeText(c.mode), c.text) << std::oct << c.mode;
}

TEST(FsQueryTest, ModTimeIsRfc3339WithLocalOffset) {
  struct Case {
    const char* tz;
    const char* text;
  };
  constexpr Case kCases[] = {
      {"UTC0", "2024-05-01T14:03:09Z"},
      {"<+02>-2", "2024-05-01T16:03:09+02:00"},
      {"<-0330>3:30", "2024-05-01T10:33:09-03:30"},
  };
  for (const auto& c : kCases) {
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(rfc3339Local(1714572189), c.text) << c.tz;
  }
}

TEST(FsQueryTest, ListSortsDirectoriesFirstThenByLowerCasedName) {
  TempDir d;
  for (const char* name : {"b", "A", "a.txt"}) d.Write(name, "x");
  fs::create_directory(d.path() + "/Z");
  fs::create_directory_symlink("Z", d.path() + "/ldir");
  fs::create_symlink("nowhere", d.path() + "/dang");
  Server s(d.path(), kToken, QV_VERSION);

  RecordingWriter w = api(s, "GET", "/api/fs/list?path=" + queryEscape(d.path()));
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.sentHeaders().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.sentHeaders().Get("Cache-Control"), "no-store");
  const std::string& body = w.body();
  EXPECT_EQ(stringsOf(body, "name"),
            (std::vector<std::string>{"ldir", "Z", "A", "a.txt", "b", "dang"}));
  EXPECT_TRUE(body.ends_with("],\"path\":\"" + d.path() + "\"}\n")) << body;
  // A link to a directory lists as one, with its own size, mode and target text.
  EXPECT_NE(body.find("{\"name\":\"ldir\",\"dir\":true,\"size\":1,\"mode\":\"Lrwxrwxrwx\","),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\"link\":\"Z\"}"), std::string::npos) << body;
  EXPECT_NE(body.find("{\"name\":\"dang\",\"dir\":false,\"size\":7,\"mode\":\"Lrwxrwxrwx\","),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\"link\":\"nowhere\"}"), std::string::npos) << body;
  // Entries other than links carry no link member at all.
  EXPECT_EQ(stringsOf(body, "link").size(), 2u);
}

// A folder large enough to be read by several threads comes back whole and in the same order.
TEST(FsQueryTest, LargeFolderIsListedWholeAndSorted) {
  TempDir d;
  std::vector<std::string> dirs, files;
  for (int i = 0; i < 40000; ++i) {
    // Upper and lower case spread over the folder; every hundredth name a directory.
    std::string name = (i % 3 == 0 ? "F" : "f") + std::to_string((i * 7919) % 40000);
    if (i % 100 == 0) {
      fs::create_directory(d.path() + "/" + name);
      dirs.push_back(name);
    } else {
      close(open((d.path() + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      files.push_back(name);
    }
  }
  auto byLowerCase = [](const std::string& a, const std::string& b) {
    return base::ToLower(a) < base::ToLower(b);
  };
  std::sort(dirs.begin(), dirs.end(), byLowerCase);
  std::sort(files.begin(), files.end(), byLowerCase);
  std::vector<std::string> expected = dirs;
  expected.insert(expected.end(), files.begin(), files.end());
  Server s(d.path(), kToken, QV_VERSION);

  RecordingWriter w = api(s, "GET", "/api/fs/list?path=" + queryEscape(d.path()));
  ASSERT_EQ(w.code(), 200) << w.body().substr(0, 200);
  EXPECT_EQ(stringsOf(w.body(), "name"), expected);
  EXPECT_EQ(stringsOf(w.body(), "modTime").size(), expected.size());
}

TEST(FsQueryTest, ListEntryIsTheWholeRecord) {
  TempDir d;
  std::string file = d.Write("f.txt", "hello");
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  // A fractional second is cut to whole seconds.
  struct timespec times[2] = {{1714572189, 750000000}, {1714572189, 750000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  Server s(d.path(), kToken, QV_VERSION);
  RecordingWriter w = api(s, "POST", "/api/fs/list?path=" + queryEscape(d.path()));
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(),
            "{\"entries\":[{\"name\":\"f.txt\",\"dir\":false,\"size\":5,\"mode\":\"-rw-r-----\","
            "\"modTime\":\"" +
                rfc3339Local(1714572189) + "\"}],\"path\":\"" + d.path() + "\"}\n");
}

TEST(FsQueryTest, ListPathsAndFailures) {
  TempDir d;
  d.Write("file", "x");
  fs::create_directory(d.path() + "/empty");
  Server s(d.path(), kToken, QV_VERSION);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    std::string target;
    int status;
    std::string body;  // whole body, or "" to check only "path"
    std::string path;
  };
  const Case kCases[] = {
      {"/api/fs/list", 200, "", d.path()},
      {"/api/fs/list?path=", 200, "", d.path()},
      {"/api/fs/list?path=.", 200, "", cwd},
      {"/api/fs/list?path=" + d.path() + "/empty/../empty/", 200,
       "{\"entries\":[],\"path\":\"" + d.path() + "/empty\"}\n", ""},
      {"/api/fs/list?path=" + d.path() + "/missing", 400,
       "{\"error\":\"open " + d.path() + "/missing: no such file or directory\"}\n", ""},
      {"/api/fs/list?path=" + d.path() + "/file", 400,
       "{\"error\":\"open " + d.path() + "/file: not a directory\"}\n", ""},
      // A NUL byte would cut the path short and list the folder before it.
      {"/api/fs/list?path=" + d.path() + "/empty%00x", 400,
       "{\"error\":\"open " + d.path() + "/empty\\u0000x: invalid argument\"}\n", ""},
  };
  for (const auto& c : kCases) {
    RecordingWriter w = api(s, "GET", c.target);
    EXPECT_EQ(w.code(), c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(w.body(), c.body) << c.target;
    } else {
      EXPECT_TRUE(w.body().ends_with(",\"path\":\"" + c.path + "\"}\n")) << w.body();
    }
  }
}

TEST(FsQueryTest, Stat) {
  TempDir d;
  std::string file = d.Write("a b", "12345");
  d.Write("a+b", "1");
  fs::create_directory(d.path() + "/dir");
  fs::create_directory_symlink("dir", d.path() + "/ldir");
  Server s(d.path(), kToken, QV_VERSION);
  struct Case {
    std::string query;  // after "path="
    int status;
    std::string expect;  // a part of the body
  };
  const Case kCases[] = {
      {"", 400, "{\"error\":\"path is required\"}\n"},
      {d.path() + "/a+b", 200, "{\"entry\":{\"name\":\"a b\",\"dir\":false,\"size\":5,"},
      {d.path() + "/a%2Bb", 200, "{\"entry\":{\"name\":\"a+b\",\"dir\":false,\"size\":1,"},
      {d.path() + "/dir/", 200, "{\"entry\":{\"name\":\"dir\",\"dir\":true,"},
      {d.path() + "/ldir", 200,
       "{\"entry\":{\"name\":\"ldir\",\"dir\":false,\"size\":3,\"mode\":\"Lrwxrwxrwx\","},
      {d.path() + "/ldir", 200,
       ",\"link\":\"dir\"},\"exists\":true,\"path\":\"" + d.path() + "/ldir\"}\n"},
      {"/", 200, "{\"entry\":{\"name\":\"/\",\"dir\":true,"},
      {d.path() + "/nothing", 200, "{\"exists\":false,\"path\":\"" + d.path() + "/nothing\"}\n"},
      {d.path() + "/a%20b/below", 400,
       "{\"error\":\"lstat " + d.path() + "/a b/below: not a directory\"}\n"},
      {d.path() + "/a%20b%00.tmp", 400,
       "{\"error\":\"lstat " + d.path() + "/a b\\u0000.tmp: invalid argument\"}\n"},
  };
  for (const auto& c : kCases) {
    for (const char* method : {"GET", "POST", "HEAD"}) {
      RecordingWriter w = api(s, method, "/api/fs/stat?path=" + c.query);
      EXPECT_EQ(w.code(), c.status) << method << " " << c.query;
      EXPECT_NE(w.body().find(c.expect), std::string::npos) << c.query << "\n" << w.body();
    }
  }
}

TEST(FsQueryTest, StatAndReadCarryTheTagOfWhatTheyActOn) {
  TempDir d;
  std::string file = d.Write("f", "12345");
  fs::create_symlink("f", d.path() + "/link");
  fs::create_directory(d.path() + "/dir");
  Server s(d.path(), kToken, "0.1.0");
  const std::string tag = base::PathETag(file).value();
  struct Case {
    std::string path;
    std::string etag;  // "" when the reply carries none
  };
  const Case kCases[] = {
      {file, tag},
      {d.path() + "/link", tag},
      {d.path() + "/dir", ""},
      {"/proc/self/status", ""},
  };
  for (const auto& c : kCases) {
    RecordingWriter w = api(s, "GET", "/api/fs/stat?path=" + c.path);
    EXPECT_EQ(w.code(), 200) << c.path;
    EXPECT_EQ(w.body().find(",\"etag\":") != std::string::npos, !c.etag.empty()) << w.body();
    if (c.etag.empty()) continue;
    // The tag's own quotes come escaped in JSON.
    std::string member =
        ",\"etag\":\"\\\"" + c.etag.substr(1, c.etag.size() - 2) + "\\\"\",\"exists\"";
    EXPECT_NE(w.body().find(member), std::string::npos) << w.body();
  }
  RecordingWriter read = api(s, "GET", "/api/fs/read?path=" + d.path() + "/link");
  EXPECT_EQ(read.sentHeaders().Get("ETag"), tag);
  RecordingWriter again = api(s, "GET", "/api/fs/read?path=" + file, {{"If-None-Match", tag}});
  EXPECT_EQ(again.code(), 304);
}

TEST(FsQueryTest, StatModeOfSpecialObjects) {
  TempDir d;
  ASSERT_EQ(mkfifo((d.path() + "/pipe").c_str(), 0644), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = d.path() + "/sock";
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(sock);
  ASSERT_EQ(chmod(sockPath.c_str(), 0755), 0);
  std::string setuid = d.Write("setuid", "#!/bin/sh\n");
  ASSERT_EQ(chmod(setuid.c_str(), 04755), 0);
  fs::create_directory(d.path() + "/setgid");
  ASSERT_EQ(chmod((d.path() + "/setgid").c_str(), 02775), 0);
  fs::create_directory(d.path() + "/sticky");
  ASSERT_EQ(chmod((d.path() + "/sticky").c_str(), 01777), 0);
  struct stat devNull;
  ASSERT_EQ(stat("/dev/null", &devNull), 0);

  Server s(d.path(), kToken, QV_VERSION);
  struct Case {
    std::string path;
    std::string mode;
  };
  const Case kCases[] = {
      {"/dev/null", "Dc" + modeText(devNull.st_mode & 0777).substr(1)},
      {d.path() + "/pipe", "prw-r--r--"},
      {sockPath, "Srwxr-xr-x"},
      {setuid, "urwxr-xr-x"},
      {d.path() + "/setgid", "dgrwxrwxr-x"},
      {d.path() + "/sticky", "dtrwxrwxrwx"},
  };
  for (const auto& c : kCases) {
    RecordingWriter w = api(s, "GET", "/api/fs/stat?path=" + c.path);
    ASSERT_EQ(w.code(), 200) << c.path;
    EXPECT_EQ(stringsOf(w.body(), "mode"), std::vector<std::string>{c.mode}) << c.path;
  }
  // The listing shows them the same way.
  RecordingWriter list = api(s, "GET", "/api/fs/list?path=" + d.path());
  EXPECT_EQ(stringsOf(list.body(), "mode"),
            (std::vector<std::string>{"dgrwxrwxr-x", "dtrwxrwxrwx", "prw-r--r--", "urwxr-xr-x",
                                      "Srwxr-xr-x"}));
}

TEST(FsQueryTest, Read) {
  TempDir d;
  std::string file = d.Write("ten.html", "0123456789");
  struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  fs::create_directory(d.path() + "/dir");
  ASSERT_EQ(mkfifo((d.path() + "/pipe").c_str(), 0644), 0);
  Server s(d.path(), kToken, QV_VERSION);
  const std::string lastModified = http::HttpDate(1700000000);
  struct Case {
    std::string method;
    std::string query;
    std::pair<std::string, std::string> header;
    int status;
    std::optional<std::string> body;  // empty: a plain-text message
    std::string contentType;
    std::string contentRange;
  };
  const std::string kOctets = "application/octet-stream";
  const std::string kText = "text/plain; charset=utf-8";
  const std::string kJson = "application/json";
  const Case kCases[] = {
      {"GET", file, {}, 200, "0123456789", kOctets, ""},
      {"POST", file, {}, 200, "0123456789", kOctets, ""},
      {"HEAD", file, {}, 200, "", kOctets, ""},
      {"GET", file, {"Range", "bytes=0-3"}, 206, "0123", kOctets, "bytes 0-3/10"},
      {"GET", file, {"Range", "bytes=20-"}, 416, std::nullopt, kText, "bytes */10"},
      {"GET", file, {"If-Modified-Since", lastModified}, 304, "", "", ""},
      {"GET", "", {}, 400, "{\"error\":\"path is required\"}\n", kJson, ""},
      {"GET", d.path() + "/dir", {}, 400, "{\"error\":\"path is a directory\"}\n", kJson, ""},
      {"GET",
       d.path() + "/nope",
       {},
       400,
       "{\"error\":\"open " + d.path() + "/nope: no such file or directory\"}\n",
       kJson,
       ""},
      {"GET",
       file + "%00.tmp",
       {},
       400,
       "{\"error\":\"open " + file + "\\u0000.tmp: invalid argument\"}\n",
       kJson,
       ""},
      // A named pipe without a writer neither blocks nor seeks.
      {"GET", d.path() + "/pipe", {}, 500, std::nullopt, kText, ""},
  };
  for (const auto& c : kCases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.header.first.empty()) headers.push_back(c.header);
    RecordingWriter w = api(s, c.method, "/api/fs/read?path=" + c.query, headers);
    std::string label = c.method + " " + c.query + " " + c.header.second;
    const http::Headers& h = w.sentHeaders();
    EXPECT_EQ(w.code(), c.status) << label;
    if (c.body) {
      EXPECT_EQ(w.body(), *c.body) << label;
    } else {
      EXPECT_FALSE(w.body().empty()) << label;
      EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff") << label;
    }
    EXPECT_EQ(h.Get("Content-Type"), c.contentType) << label;
    EXPECT_EQ(h.Get("Content-Range"), c.contentRange) << label;
    EXPECT_EQ(h.Get("Cache-Control"), "no-store") << label;
    if (c.query == file) {
      EXPECT_EQ(h.Get("Last-Modified"), lastModified) << label;
    }
    if (c.status == 200 && c.query == file) {
      EXPECT_EQ(h.Get("Content-Length"), "10") << label;
      EXPECT_EQ(h.Get("Content-Disposition"), "inline; filename=\"ten.html\"") << label;
    }
  }
}

TEST(FsQueryTest, ContentDispositionNamesTheFile) {
  struct Case {
    std::string name;
    std::string value;
  };
  const Case kCases[] = {
      {"report.pdf", "inline; filename=\"report.pdf\""},
      {"a \"q\" \\b.txt", "inline; filename=\"a \\\"q\\\" \\\\b.txt\""},
      {"résumé €.txt",
       "inline; filename=\"r_sum_ _.txt\"; filename*=UTF-8''r%C3%A9sum%C3%A9%20%E2%82%AC.txt"},
      {"line\nbreak;x", "inline; filename=\"line_break;x\"; filename*=UTF-8''line%0Abreak%3Bx"},
      {"", "inline"},
      {"caf\xe9.txt", "inline; filename=\"caf_.txt\""},  // Latin-1, not UTF-8
      {"\xff\xfe", "inline; filename=\"__\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(contentDisposition(c.name), c.value) << c.name;
}

// Files of /proc report no size and files of /sys a wrong one: their content is read first,
// and the reply declares exactly the bytes it sends, with ranges as for any file.
TEST(FsQueryTest, ReadOfFilesThatReportNoSize) {
  Server s("/tmp", kToken, QV_VERSION);
  RecordingWriter status = api(s, "GET", "/api/fs/read?path=/proc/self/status", {});
  EXPECT_EQ(status.code(), 200);
  EXPECT_TRUE(status.body().starts_with("Name:\t")) << status.body().substr(0, 40);
  EXPECT_NE(status.body().find("\nPid:\t" + std::to_string(getpid()) + "\n"), std::string::npos);
  EXPECT_EQ(status.sentHeaders().Get("Content-Length"), std::to_string(status.body().size()));
  EXPECT_EQ(status.sentHeaders().Get("Content-Disposition"), "inline; filename=\"status\"");

  RecordingWriter ranged =
      api(s, "GET", "/api/fs/read?path=/proc/self/status", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(ranged.code(), 206);
  EXPECT_EQ(ranged.body(), "Name:");
  EXPECT_TRUE(ranged.sentHeaders().Get("Content-Range").starts_with("bytes 0-4/"));

  // Past the bound of what is read into memory (the page map covers the whole address space).
  RecordingWriter huge = api(s, "GET", "/api/fs/read?path=/proc/self/pagemap", {});
  EXPECT_EQ(huge.code(), 500);
  EXPECT_EQ(huge.body(), "file too large to read into memory: more than 16 MiB\n");

  const std::string sysFile = "/sys/devices/system/cpu/online";
  std::ifstream in(sysFile);
  if (!in) GTEST_SKIP() << sysFile << " is not there";
  std::string content(std::istreambuf_iterator<char>(in), {});
  struct stat st;
  ASSERT_EQ(stat(sysFile.c_str(), &st), 0);
  ASSERT_NE(st.st_size, static_cast<off_t>(content.size())) << "the size is reported right";
  RecordingWriter sys = api(s, "GET", "/api/fs/read?path=" + sysFile, {});
  EXPECT_EQ(sys.code(), 200);
  EXPECT_EQ(sys.body(), content);
  EXPECT_EQ(sys.sentHeaders().Get("Content-Length"), std::to_string(content.size()));
}

}  // namespace
}  // namespace server
