// Real clients against the real server: git's smart HTTP backend behind a wrapper script, curl
// uploading from a pipe (a chunked body) to a script, to a static file and to the raw upload
// route, a client that leaves in the middle of an upload, and files of /proc and /sys read over
// the socket.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "harness.h"

namespace e2e {
namespace {

constexpr char kGit[] = "/usr/bin/git";
constexpr char kCurl[] = "/usr/bin/curl";

// A server for an application folder at `t`/app, with a fresh configuration folder.
struct Served {
  explicit Served(const TempDir& t)
      : process(ProcessOptions{
            .args = {"-no-browser", "-port", "0", "-dir", t / "app"},
            .env = {{"XDG_CONFIG_HOME", t / "xdg"}, {"DISPLAY", std::nullopt}},
        }),
        banner(process.WaitForBanner()) {}

  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(banner->port) + std::string(path);
  }
  std::string TokenHeader() const { return "X-QuoVenk-Token: " + banner->token; }

  Process process;
  std::optional<Banner> banner;
};

// Bytes that do not compress, so that git's pack is as large as they are.
std::string randomBytes(size_t n) {
  std::mt19937_64 gen(17);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = gen();
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

// Runs a program to its end; its exit status, with its output in the failure message.
int run(ProcessOptions options) {
  options.combineOutput = true;
  Process p(std::move(options));
  std::optional<int> status = p.WaitExit();
  EXPECT_TRUE(status) << "still running: " << p.Stdout();
  if (status && *status != 0) ADD_FAILURE() << "exit status " << *status << ": " << p.Stdout();
  return status.value_or(-1);
}

// The wrapper that puts git's backend behind the gateway, as the README shows it.
constexpr char kGitWrapper[] = R"(
SCRIPT_NAME=/cgi-bin/git.sh
PATH_INFO=${PATH_INFO#"$SCRIPT_NAME"}
export SCRIPT_NAME PATH_INFO
export GIT_PROJECT_ROOT=@REPOS@ GIT_HTTP_EXPORT_ALL=1
export GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=http.receivepack GIT_CONFIG_VALUE_0=true
exec git http-backend
)";

// git pushes a pack larger than its post buffer (1 MiB) with a chunked body; the gateway reads
// it whole and hands it to the backend with its length. A clone then brings back every byte.
TEST(Clients, GitPushAndCloneThroughTheBackend) {
  TempDir t;
  MakeAppFolder(t / "app");
  std::string wrapper = kGitWrapper;
  wrapper.replace(wrapper.find("@REPOS@"), 7, t / "repos");
  WriteScript(t / "app/cgi-bin/git.sh", wrapper);
  const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"HOME", t / "home"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_AUTHOR_NAME", "Tester"},
      {"GIT_AUTHOR_EMAIL", "tester@example.test"},
      {"GIT_COMMITTER_NAME", "Tester"},
      {"GIT_COMMITTER_EMAIL", "tester@example.test"},
      {"GIT_TERMINAL_PROMPT", "0"},
  };
  ASSERT_EQ(run({.binary = kGit,
                 .args = {"init", "-q", "--bare", "-b", "main", t / "repos/project.git"},
                 .env = env}),
            0);
  Served s(t);
  ASSERT_TRUE(s.banner);
  const std::string remote = s.Url("/cgi-bin/git.sh/project.git");
  const std::string header = "http.extraHeader=" + s.TokenHeader();

  const std::string data = randomBytes(6 << 20);
  WriteFile(t / "work/data.bin", data);
  WriteFile(t / "work/README", "pushed through the gateway\n");
  ASSERT_EQ(
      run({.binary = kGit, .args = {"init", "-q", "-b", "main"}, .env = env, .cwd = t / "work"}),
      0);
  ASSERT_EQ(run({.binary = kGit, .args = {"add", "."}, .env = env, .cwd = t / "work"}), 0);
  ASSERT_EQ(
      run({.binary = kGit, .args = {"commit", "-q", "-m", "data"}, .env = env, .cwd = t / "work"}),
      0);

  auto pushEnv = env;
  pushEnv.push_back({"GIT_TRACE_CURL", t / "push-trace"});
  pushEnv.push_back({"GIT_TRACE_CURL_NO_DATA", "1"});
  ASSERT_EQ(run({.binary = kGit,
                 .args = {"-c", header, "push", "-q", remote, "main"},
                 .env = pushEnv,
                 .cwd = t / "work"}),
            0);
  std::optional<std::string> trace = ReadFile(t / "push-trace");
  ASSERT_TRUE(trace);
  EXPECT_NE(trace->find("Transfer-Encoding: chunked"), std::string::npos)
      << "git did not send its pack chunked";

  ASSERT_EQ(
      run({.binary = kGit, .args = {"-c", header, "clone", "-q", remote, t / "clone"}, .env = env}),
      0);
  std::optional<std::string> cloned = ReadFile(t / "clone/data.bin");
  ASSERT_TRUE(cloned);
  EXPECT_TRUE(*cloned == data) << cloned->size() << " of " << data.size() << " bytes";
  EXPECT_EQ(ReadFile(t / "clone/README"), "pushed through the gateway\n");
}

// curl -T - sends what it reads from its input with a chunked body: the script reads exactly
// CONTENT_LENGTH bytes and sends them back. The same upload to a static file is refused.
TEST(Clients, CurlUploadFromAPipe) {
  TempDir t;
  MakeAppFolder(t / "app");
  WriteFile(t / "app/cgi-bin/upload.py",
            *ReadFile(std::string(QV_FIXTURES) + "/cgi/cgi-bin/upload.py"), 0755);
  Served s(t);
  ASSERT_TRUE(s.banner);
  const std::string data = randomBytes(3 << 20);
  WriteFile(t / "data.bin", data);
  // curl reads the data from a pipe, so it cannot know the length beforehand.
  ASSERT_EQ(run({.binary = "/bin/sh",
                 .args = {"-c", "cat \"$0\" | exec /usr/bin/curl \"$@\"", t / "data.bin", "-sS",
                          "-f", "-v", "--stderr", t / "curl-log", "-T", "-", "-H", s.TokenHeader(),
                          "-D", t / "headers", "-o", t / "reply", s.Url("/cgi-bin/upload.py")}}),
            0);
  std::optional<std::string> log = ReadFile(t / "curl-log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("> Transfer-Encoding: chunked"), std::string::npos) << *log;
  std::optional<std::string> reply = ReadFile(t / "reply");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(*reply == data) << reply->size() << " of " << data.size() << " bytes";
  std::optional<std::string> headers = ReadFile(t / "headers");
  ASSERT_TRUE(headers);
  EXPECT_NE(headers->find("X-Content-Length: " + std::to_string(data.size()) + "\r\n"),
            std::string::npos)
      << *headers;

  // A static path takes no upload: 405, and the file stays as it was.
  WriteFile(t / "upload.txt", "replacement\n");
  ASSERT_EQ(run({.binary = kCurl,
                 .args = {"-sS", "-T", t / "upload.txt", "-D", t / "static-headers", "-o",
                          t / "static-reply", s.Url("/index.html")}}),
            0);
  std::optional<std::string> staticHeaders = ReadFile(t / "static-headers");
  ASSERT_TRUE(staticHeaders);
  EXPECT_TRUE(staticHeaders->starts_with("HTTP/1.1 405 ")) << *staticHeaders;
  EXPECT_NE(staticHeaders->find("Allow: GET, HEAD\r\n"), std::string::npos) << *staticHeaders;
  EXPECT_EQ(ReadFile(t / "app/index.html"), std::string(kIndexHtml));
}

// curl sends a file with its length (--data-binary @file) and a pipe's bytes chunked (-T -) to
// the raw upload route; the files hold exactly the bytes sent.
TEST(Clients, CurlUploadsRawBytes) {
  TempDir t;
  MakeAppFolder(t / "app");
  Served s(t);
  ASSERT_TRUE(s.banner);
  const std::string data = randomBytes((5 << 20) + 3);
  WriteFile(t / "data.bin", data);
  WriteFile(t / "out/whole.bin", "old content");

  ASSERT_EQ(
      run({.binary = kCurl,
           .args = {"-sS", "-f", "-H", s.TokenHeader(), "-H",
                    "Content-Type: application/octet-stream", "--data-binary", "@" + t / "data.bin",
                    "-o", t / "reply-whole", s.Url("/api/fs/upload?path=" + t / "out/whole.bin")}}),
      0);
  EXPECT_EQ(ReadFile(t / "reply-whole"), R"({"bytes":)" + std::to_string(data.size()) +
                                             R"(,"path":")" + t / "out/whole.bin" + "\"}\n");
  std::optional<std::string> whole = ReadFile(t / "out/whole.bin");
  ASSERT_TRUE(whole);
  EXPECT_TRUE(*whole == data) << whole->size() << " of " << data.size() << " bytes";

  // From a pipe, so curl cannot know the length: chunked, into folders made on the way.
  ASSERT_EQ(run({.binary = "/bin/sh",
                 .args = {"-c", "cat \"$0\" | exec /usr/bin/curl \"$@\"", t / "data.bin", "-sS",
                          "-f", "-v", "--stderr", t / "curl-log", "-X", "POST", "-T", "-", "-H",
                          s.TokenHeader(), "-o", t / "reply-piped",
                          s.Url("/api/fs/upload?mkdirs=true&path=" + t / "out/new/piped.bin")}}),
            0);
  std::optional<std::string> log = ReadFile(t / "curl-log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("> Transfer-Encoding: chunked"), std::string::npos) << *log;
  EXPECT_EQ(ReadFile(t / "reply-piped"), R"({"bytes":)" + std::to_string(data.size()) +
                                             R"(,"path":")" + t / "out/new/piped.bin" + "\"}\n");
  std::optional<std::string> piped = ReadFile(t / "out/new/piped.bin");
  ASSERT_TRUE(piped);
  EXPECT_TRUE(*piped == data) << piped->size() << " of " << data.size() << " bytes";

  // Without the token nothing is written.
  ASSERT_EQ(run({.binary = kCurl,
                 .args = {"-sS", "-o", t / "reply-denied", "--data-binary", "@" + t / "data.bin",
                          s.Url("/api/fs/upload?path=" + t / "out/never")}}),
            0);
  std::optional<std::string> denied = ReadFile(t / "reply-denied");
  ASSERT_TRUE(denied);
  EXPECT_NE(denied->find("token"), std::string::npos) << *denied;
  EXPECT_FALSE(ReadFile(t / "out/never"));
}

// Whether the process `pid` holds a descriptor of a file in `dir` (by the name it was opened
// with, unnamed and removed files included).
bool holdsFileIn(pid_t pid, const std::string& dir) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fds.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    char target[PATH_MAX];
    ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, n).starts_with(dir + "/")) found = true;
  }
  closedir(d);
  return found;
}

// A client that leaves in the middle of a body: the file replaced through a temporary file, the
// hard-linked one and a new one keep what they held, no file is left behind, and the server
// goes on serving. An append keeps the bytes that arrived.
TEST(Clients, UploadLeftMidBodyChangesNothing) {
  TempDir t;
  MakeAppFolder(t / "app");
  Served s(t);
  ASSERT_TRUE(s.banner);
  const int port = s.banner->port;
  const std::string d = t / "files";
  WriteFile(d + "/plain", "old");
  WriteFile(d + "/linked", "old");
  ASSERT_EQ(link((d + "/linked").c_str(), (d + "/other").c_str()), 0);
  WriteFile(d + "/log", "old");
  const std::string part = randomBytes(300 << 10);
  for (const char* target : {"plain", "linked", "fresh", "log?append=true"}) {
    SCOPED_TRACE(target);
    std::string name(target);
    std::string query = "?path=" + d + "/" + name;
    if (size_t q = name.find('?'); q != std::string::npos) {
      query = "?path=" + d + "/" + name.substr(0, q) + "&" + name.substr(q + 1);
    }
    {
      Connection c(port);
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(c.Send(BuildRequest("POST", "/api/fs/upload" + query, port,
                                      {{"X-QuoVenk-Token", s.banner->token},
                                       {"Content-Length", std::to_string(10 << 20)}}) +
                         part));
      // The server is receiving the body into its file when the client leaves.
      ASSERT_TRUE(WaitFor([&] { return holdsFileIn(s.process.pid(), d); }));
    }
    ASSERT_TRUE(WaitFor([&] { return !holdsFileIn(s.process.pid(), d); }));
  }
  EXPECT_EQ(ReadFile(d + "/plain"), "old");
  EXPECT_EQ(ReadFile(d + "/linked"), "old");
  EXPECT_EQ(ReadFile(d + "/other"), "old");
  EXPECT_FALSE(ReadFile(d + "/fresh"));
  EXPECT_EQ(ReadFile(d + "/log"), "old" + part);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(d)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"linked", "log", "other", "plain"}));

  auto after = RoundTrip(port, BuildRequest("POST", "/api/fs/upload?path=" + d + "/plain", port,
                                            {{"X-QuoVenk-Token", s.banner->token}}, "new"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200) << after->body;
  EXPECT_EQ(ReadFile(d + "/plain"), "new");
}

// /proc files report no size, /sys files a wrong one: the reply declares exactly what it sends.
TEST(Clients, ReadOfProcAndSysFiles) {
  TempDir t;
  MakeAppFolder(t / "app");
  Served s(t);
  ASSERT_TRUE(s.banner);
  int port = s.banner->port;
  auto status = RoundTrip(port, BuildRequest("GET", "/api/fs/read?path=/proc/self/status", port,
                                             {{"X-QuoVenk-Token", s.banner->token}}));
  ASSERT_TRUE(status) << "no whole reply";
  EXPECT_EQ(status->status, 200);
  EXPECT_NE(status->body.find("\nPid:\t" + std::to_string(s.process.pid()) + "\n"),
            std::string::npos)
      << status->body.substr(0, 200);
  EXPECT_EQ(status->Header("Content-Length"), std::to_string(status->body.size()));

  const std::string sysFile = "/sys/devices/system/cpu/online";
  std::optional<std::string> content = ReadFile(sysFile);
  if (!content) GTEST_SKIP() << sysFile << " is not there";
  struct stat st;
  ASSERT_EQ(stat(sysFile.c_str(), &st), 0);
  EXPECT_NE(st.st_size, static_cast<off_t>(content->size())) << "the size is reported right";
  auto sys = RoundTrip(port, BuildRequest("GET", "/api/fs/read?path=" + sysFile, port,
                                          {{"X-QuoVenk-Token", s.banner->token}}));
  ASSERT_TRUE(sys) << "no whole reply";
  EXPECT_EQ(sys->status, 200);
  EXPECT_EQ(sys->body, *content);
  EXPECT_EQ(sys->Header("Content-Length"), std::to_string(content->size()));
  EXPECT_EQ(sys->Header("Content-Disposition"), "inline; filename=\"online\"");
}

}  // namespace
}  // namespace e2e
