// Start-up of the real binary: the command line, the banner and log lines, the listener, the
// browser, the application folder's resolution and saved settings, and the CGI execute bits.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kQuestion = "Please enter the path to the quovenk folder: ";

std::string usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -dir string\n"
         "    \tquovenk folder (skips auto-discovery and the folder dialog)\n"
         "  -keep-token\n"
         "    \tkeep the access token across starts in the settings folder (a long-lived "
         "secret on disk; delete the token file to change it)\n"
         "  -no-browser\n"
         "    \tdon't open the default browser on startup\n"
         "  -port int\n"
         "    \tTCP port to listen on (0 = pick a free port)\n"
         "  -version\n"
         "    \tprint version and exit\n";
}

// `s` with every "{t}" replaced by `dir`.
std::string expand(std::string_view s, const std::string& dir) {
  return test_support::Expand(s, "{t}", dir);
}

std::vector<std::string> expand(std::vector<std::string> v, const std::string& dir) {
  for (std::string& s : v) s = expand(s, dir);
  return v;
}

std::string settingsBytes(const std::string& jsonString) {
  return "{\n  \"quovenkDir\": " + jsonString + "\n}";
}

// The options every start-up test shares: settings and home inside `t`, no browser starter
// and no folder picker on PATH, no display.
ProcessOptions isolated(const TempDir& t, std::vector<std::string> args) {
  fs::create_directories(t / "nobin");
  return ProcessOptions{
      .args = std::move(args),
      .env = {{"XDG_CONFIG_HOME", t / "xdg"},
              {"HOME", t / "home"},
              {"PATH", t / "nobin"},
              {"DISPLAY", std::nullopt}},
      .cwd = t.path(),
  };
}

std::string settingsPath(const TempDir& t) { return t / "xdg/quovenkHost/config.json"; }

// Sends GET / and expects the application's index page.
void expectServesIndex(int port) {
  auto resp = RoundTrip(port, BuildRequest("GET", "/", port));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200) << resp->statusLine;
  EXPECT_EQ(resp->body, kIndexHtml);
}

TEST(Startup, VersionPrintsOnlyTheVersionLine) {
  const std::vector<std::string> kArgs[] = {
      {"-version"},
      {"--version", "-dir", "/no/such/folder", "-port", "99999"},
      {"-no-browser", "-version=true", "-port=0x10"},
  };
  for (const auto& args : kArgs) {
    SCOPED_TRACE(args.size());
    TempDir t;
    Process p(isolated(t, args));
    EXPECT_EQ(p.WaitExit(), 0);
    EXPECT_EQ(p.Stdout(), "quovenkHost " QV_VERSION "\n");
    EXPECT_EQ(p.Stderr(), "");
    EXPECT_FALSE(fs::exists(t / "xdg"));
    EXPECT_FALSE(fs::exists(t / "home"));
  }
}

TEST(Startup, CommandLineErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string message;  // the line before the usage listing
  };
  const Case kCases[] = {
      {{"-h"}, 0, ""},
      {{"--help", "-port", "abc"}, 0, ""},
      {{"-port", "1", "-h"}, 0, ""},
      {{"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error\n"},
      {{"-port", "99999999999999999999"},
       2,
       "invalid value \"99999999999999999999\" for flag -port: value out of range\n"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"-dir"}, 2, "flag needs an argument: -dir\n"},
      {{"-no-browser=maybe"}, 2, "invalid boolean value \"maybe\" for -no-browser: parse error\n"},
      {{"---port=1"}, 2, "bad flag syntax: ---port=1\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.message);
    TempDir t;
    Process p(isolated(t, c.args));
    EXPECT_EQ(p.WaitExit(), c.exit);
    EXPECT_EQ(p.Stdout(), "");
    EXPECT_EQ(p.Stderr(), c.message + usage(QV_BINARY));
    EXPECT_FALSE(fs::exists(t / "xdg"));
  }
}

TEST(Startup, BannerThenLogLinesWithPickedPortAndFreshToken) {
  TempDir t;
  MakeAppFolder(t / "app");
  // Standard output and error in one stream, as a user sees them on one terminal. No -port:
  // the system picks the port. Arguments after the first non-flag are ignored.
  ProcessOptions options = isolated(t, {"-no-browser", "-dir", t / "app", "extra", "-port", "x"});
  options.combineOutput = true;
  Process p(std::move(options));
  auto banner = p.WaitForBanner();
  ASSERT_TRUE(banner);
  ASSERT_TRUE(p.WaitForStderr("press ctrl+c to quit\n"));

  const std::regex kToken("[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(banner->token, kToken)) << banner->token;
  EXPECT_GT(banner->port, 0);
  const std::string out = p.Stdout();
  const std::string bannerBytes = "\nquovenkHost " QV_VERSION
                                  " is running (localhost only):\n  \xE2\x86\x92 " +
                                  banner->url + "\n\n";
  ASSERT_TRUE(out.starts_with(bannerBytes)) << out;
  EXPECT_EQ(LogMessages(out.substr(bannerBytes.size())),
            (std::vector<std::string>{"quovenk dir: " + t / "app", "press ctrl+c to quit"}));
  expectServesIndex(banner->port);

  // A second server at the same time: its own port and a new token.
  Process q(isolated(t, {"-port", "0", "-no-browser", "-dir", t / "app"}));
  auto second = q.WaitForBanner();
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::regex_match(second->token, kToken)) << second->token;
  EXPECT_NE(second->token, banner->token);
  EXPECT_NE(second->port, banner->port);
  EXPECT_GT(second->port, 0);
  expectServesIndex(second->port);
}

TEST(Startup, ListenerErrorsAreFatal) {
  // A port that another socket already listens on.
  int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(busy, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string busyPort = std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string port;
    std::string error;
  };
  const Case kCases[] = {
      {busyPort, "listen tcp 127.0.0.1:" + busyPort + ": bind: address already in use"},
      {"-1", "listen tcp: address -1: invalid port"},
      {"70000", "listen tcp: address 70000: invalid port"},
      {"0x10000", "listen tcp: address 65536: invalid port"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.port);
    TempDir t;
    MakeAppFolder(t / "app");
    Process p(isolated(t, {"-no-browser", "-dir", t / "app", "-port", c.port}));
    EXPECT_EQ(p.WaitExit(), 1);
    EXPECT_EQ(p.Stdout(), "");
    EXPECT_EQ(LogMessages(p.Stderr()),
              (std::vector<std::string>{"quovenkHost: listen: " + c.error}));
  }
  ::close(busy);
}

// A fake xdg-open that records its arguments and where its standard streams lead, then
// optionally stays around.
void writeRecordingXdgOpen(const TempDir& t, std::string_view then = "") {
  WriteScript(t / "fakebin/xdg-open",
              "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); "
              "err=$(readlink /proc/$$/fd/2)\n"
              "printf '%s\\n' \"$#\" \"$@\" \"$in\" \"$out\" \"$err\" > \"$QV_RECORD.tmp\"\n"
              "mv \"$QV_RECORD.tmp\" \"$QV_RECORD\"\n" +
                  std::string(then));
}

TEST(Startup, OpensBrowserOnUrlAndReapsIt) {
  TempDir t;
  MakeAppFolder(t / "app");
  writeRecordingXdgOpen(t);
  ProcessOptions options = isolated(t, {"-dir", t / "app", "-port", "0"});
  options.env.push_back({"PATH", t / "fakebin" + ":/usr/bin:/bin"});
  options.env.push_back({"QV_RECORD", t / "opened"});
  Process p(std::move(options));
  auto banner = p.WaitForBanner();
  ASSERT_TRUE(banner);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(t / "opened"); }));
  EXPECT_EQ(ReadFile(t / "opened"), "1\n" + banner->url + "\n/dev/null\n/dev/null\n/dev/null\n");
  // The started program has ended and is not left as a zombie.
  EXPECT_TRUE(WaitFor([&] { return p.Children().empty(); }));
  expectServesIndex(banner->port);
  EXPECT_EQ(p.Stderr().find("could not open browser"), std::string::npos);
}

TEST(Startup, NoBrowserStartsNoChild) {
  TempDir t;
  MakeAppFolder(t / "app");
  // Were it started, this one would still be running when the children are listed.
  writeRecordingXdgOpen(t, "exec sleep 60\n");
  ProcessOptions options = isolated(t, {"-no-browser", "-dir", t / "app", "-port", "0"});
  options.env.push_back({"PATH", t / "fakebin" + ":/usr/bin:/bin"});
  options.env.push_back({"QV_RECORD", t / "opened"});
  Process p(std::move(options));
  auto banner = p.WaitForBanner();
  ASSERT_TRUE(banner);
  ASSERT_TRUE(p.WaitForStderr("press ctrl+c to quit\n"));
  // A served request means start-up is past the point where the browser would be opened.
  expectServesIndex(banner->port);
  EXPECT_EQ(p.Children(), std::vector<pid_t>{});
  EXPECT_FALSE(fs::exists(t / "opened"));
}

TEST(Startup, MissingXdgOpenIsLoggedAndServingGoesOn) {
  TempDir t;
  MakeAppFolder(t / "app");
  Process p(isolated(t, {"-dir", t / "app", "-port", "0"}));
  auto banner = p.WaitForBanner();
  ASSERT_TRUE(banner);
  ASSERT_TRUE(p.WaitForStderr("could not open browser: "));
  expectServesIndex(banner->port);
  std::vector<std::string> logged = LogMessages(p.Stderr());
  ASSERT_EQ(logged.size(), 3u) << p.Stderr();
  EXPECT_EQ(logged[2].rfind("could not open browser: ", 0), 0u);
  EXPECT_NE(logged[2].find("xdg-open"), std::string::npos);
}

// What a folder-resolution case expects of the settings file afterwards.
enum class SettingsAfter {
  kAbsent,     // no config.json
  kUnchanged,  // as the case wrote it: same bytes, same modification time
  kWritten,    // exactly settingsBytes(wantSaved)
};

struct ResolveCase {
  const char* name;
  std::vector<std::string> folders;      // valid application folders to create under {t}
  std::optional<std::string> settings;   // config.json content to start with
  std::vector<std::string> args;         // besides -no-browser and -port 0
  std::optional<std::string> stdinText;  // console input
  std::string wantDir;                   // the settled folder; empty: start-up fails
  std::string wantError;                 // the fatal message after "quovenkHost: "
  std::string wantConsole;               // standard output before the banner
  SettingsAfter wantSettings;
  std::string wantSaved = "";  // the JSON string saved, for kWritten
};

const std::string kQ(kQuestion);
const std::string kSavedApp = settingsBytes("\"{t}/app\"");

const ResolveCase kResolveCases[] = {
    {"valid -dir wins and is saved",
     {"app", "other"},
     settingsBytes("\"{t}/other\""),
     {"-dir", "{t}/app"},
     std::nullopt,
     "{t}/app",
     "",
     "",
     SettingsAfter::kWritten,
     "\"{t}/app\""},
    {"-dir without js",
     {},
     std::nullopt,
     {"-dir", "{t}/nojs"},
     std::nullopt,
     "",
     "{t}/nojs is not a quovenk folder (index.html not found)",
     "",
     SettingsAfter::kAbsent},
    {"-dir missing, saved folder not tried",
     {"app"},
     kSavedApp,
     {"-dir", "{t}/missing"},
     std::nullopt,
     "",
     "{t}/missing is not a quovenk folder (index.html not found)",
     "",
     SettingsAfter::kUnchanged},
    {"empty -dir counts as absent",
     {"app"},
     kSavedApp,
     {"-dir", ""},
     std::nullopt,
     "{t}/app",
     "",
     "",
     SettingsAfter::kUnchanged},
    {"saved folder used, file untouched",
     {"app"},
     kSavedApp,
     {},
     std::nullopt,
     "{t}/app",
     "",
     "",
     SettingsAfter::kUnchanged},
    {"key in other letter case",
     {"app"},
     "{\"QUOVENKDIR\": \"{t}/app\"}",
     {},
     std::nullopt,
     "{t}/app",
     "",
     "",
     SettingsAfter::kUnchanged},
    {"malformed settings overwritten by -dir",
     {"app"},
     "{\"quovenkDir\": ",
     {"-dir", "{t}/app"},
     std::nullopt,
     "{t}/app",
     "",
     "",
     SettingsAfter::kWritten,
     "\"{t}/app\""},
    {"malformed settings count as none",
     {"app"},
     "[1, 2",
     {},
     "{t}/app\n",
     "{t}/app",
     "",
     kQ,
     SettingsAfter::kWritten,
     "\"{t}/app\""},
    {"saved folder no longer valid is replaced",
     {"app"},
     settingsBytes("\"{t}/gone\""),
     {},
     "{t}/app\n",
     "{t}/app",
     "",
     kQ,
     SettingsAfter::kWritten,
     "\"{t}/app\""},
    {"answer trimmed",
     {"app"},
     std::nullopt,
     {},
     " \t {t}/app  \r\n",
     "{t}/app",
     "",
     kQ,
     SettingsAfter::kWritten,
     "\"{t}/app\""},
    {"relative answer saved relative",
     {"app"},
     std::nullopt,
     {},
     "app\n",
     "app",
     "",
     kQ,
     SettingsAfter::kWritten,
     "\"app\""},
    {"folder with & stored escaped",
     {"a&b"},
     std::nullopt,
     {"-dir", "{t}/a&b"},
     std::nullopt,
     "{t}/a&b",
     "",
     "",
     SettingsAfter::kWritten,
     "\"{t}/a\\u0026b\""},
    {"answer of spaces",
     {"app"},
     std::nullopt,
     {},
     "   \n",
     "",
     "no quovenk folder selected",
     kQ,
     SettingsAfter::kAbsent},
    {"input at its end", {"app"}, std::nullopt, {}, "", "", "EOF", kQ, SettingsAfter::kAbsent},
    {"last line without newline",
     {"app"},
     std::nullopt,
     {},
     "{t}/app",
     "",
     "EOF",
     kQ,
     SettingsAfter::kAbsent},
    {"second line dropped with the first buffer",
     {"app"},
     std::nullopt,
     {},
     "{t}/nojs\n{t}/app\n",
     "",
     "EOF",
     kQ + "{t}/nojs does not look like a quovenk folder (no index.html). Try again.\n" + kQ,
     SettingsAfter::kAbsent},
};

TEST(Startup, ResolvesApplicationFolder) {
  for (const ResolveCase& c : kResolveCases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    for (const std::string& f : c.folders) MakeAppFolder(t / f);
    WriteFile(t / "nojs/index.html", kIndexHtml);
    const std::string settings = settingsPath(t);
    struct stat before {};
    if (c.settings) {
      WriteFile(settings, expand(*c.settings, t.path()));
      // An old modification time, so that a rewrite would show.
      const timespec old[2] = {{.tv_sec = 1000000000}, {.tv_sec = 1000000000}};
      ASSERT_EQ(::utimensat(AT_FDCWD, settings.c_str(), old, 0), 0);
      ::stat(settings.c_str(), &before);
    }
    std::vector<std::string> args = {"-no-browser", "-port", "0"};
    for (const std::string& a : expand(c.args, t.path())) args.push_back(a);
    ProcessOptions options = isolated(t, args);
    if (c.stdinText) options.stdinText = expand(*c.stdinText, t.path());
    Process p(std::move(options));

    const std::string wantConsole = expand(c.wantConsole, t.path());
    if (!c.wantDir.empty()) {
      auto banner = p.WaitForBanner();
      ASSERT_TRUE(banner);
      ASSERT_TRUE(p.WaitForStderr("press ctrl+c to quit\n"));
      EXPECT_EQ(p.Stdout().substr(0, p.Stdout().find("\nquovenkHost " QV_VERSION)), wantConsole);
      EXPECT_EQ(LogMessages(p.Stderr())[0], "quovenk dir: " + expand(c.wantDir, t.path()));
      expectServesIndex(banner->port);
    } else {
      EXPECT_EQ(p.WaitExit(), 1);
      EXPECT_EQ(p.Stdout(), wantConsole);
      EXPECT_EQ(LogMessages(p.Stderr()),
                std::vector<std::string>{"quovenkHost: " + expand(c.wantError, t.path())});
    }

    // The settings folder is made at every start that reaches folder resolution.
    EXPECT_TRUE(fs::is_directory(t / "xdg/quovenkHost"));
    switch (c.wantSettings) {
      case SettingsAfter::kAbsent:
        EXPECT_FALSE(fs::exists(settings));
        break;
      case SettingsAfter::kUnchanged: {
        EXPECT_EQ(ReadFile(settings), expand(*c.settings, t.path()));
        struct stat after {};
        ::stat(settings.c_str(), &after);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        break;
      }
      case SettingsAfter::kWritten:
        EXPECT_EQ(ReadFile(settings), settingsBytes(expand(c.wantSaved, t.path())));
        break;
    }
  }
}

TEST(Startup, SavedFolderWithAmpersandReadsBackUnchanged) {
  TempDir t;
  MakeAppFolder(t / "a&b");
  {
    Process p(isolated(t, {"-no-browser", "-port", "0", "-dir", t / "a&b"}));
    ASSERT_TRUE(p.WaitForBanner());
  }
  ASSERT_EQ(ReadFile(settingsPath(t)), settingsBytes("\"" + t / "a\\u0026b\""));
  Process p(isolated(t, {"-no-browser", "-port", "0"}));
  ASSERT_TRUE(p.WaitForBanner());
  ASSERT_TRUE(p.WaitForStderr("press ctrl+c to quit\n"));
  EXPECT_EQ(LogMessages(p.Stderr())[0], "quovenk dir: " + t / "a&b");
}

TEST(Startup, RelativeConfigHomeDisablesSettings) {
  TempDir t;
  MakeAppFolder(t / "app");
  ProcessOptions options = isolated(t, {"-no-browser", "-port", "0", "-dir", t / "app"});
  options.env.push_back({"XDG_CONFIG_HOME", "rel/cfg"});
  Process p(std::move(options));
  ASSERT_TRUE(p.WaitForBanner());
  ASSERT_TRUE(p.WaitForStderr("press ctrl+c to quit\n"));
  EXPECT_EQ(LogMessages(p.Stderr())[0], "quovenk dir: " + t / "app");
  EXPECT_FALSE(fs::exists(t / "rel"));
  EXPECT_FALSE(fs::exists(t / "home"));
  EXPECT_FALSE(fs::exists(t / "xdg"));
}

TEST(Startup, FindsFolderBesideRealExecutable) {
  // The program is copied to {t}/bin and started through the link {t}/link/quovenkHost; only
  // folders beside the real file count, the executable's own folder never does.
  TempDir t;
  fs::create_directories(t / "bin");
  fs::create_directories(t / "link");
  fs::copy_file(QV_BINARY, t / "bin/quovenkHost");
  ::chmod((t / "bin/quovenkHost").c_str(), 0755);
  fs::create_symlink("../bin/quovenkHost", t / "link/quovenkHost");
  MakeAppFolder(t / "link/quovenk");
  WriteFile(t / "bin/index.html", kIndexHtml);
  fs::create_directories(t / "bin/js");
  MakeAppFolder(t / "saved");
  MakeAppFolder(t / "flag");

  struct Case {
    std::vector<std::string> beside;  // folders made beside the real executable
    std::vector<std::string> args;
    std::string wantDir;
  };
  const Case kCases[] = {
      {{"quovenk", "QuoVenk", "quoVenk"}, {}, "{t}/bin/quovenk"},
      {{"QuoVenk", "quoVenk"}, {}, "{t}/bin/QuoVenk"},
      {{"quoVenk"}, {}, "{t}/bin/quoVenk"},
      {{}, {}, "{t}/saved"},
      {{"quovenk"}, {"-dir", "{t}/flag"}, "{t}/flag"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.wantDir);
    for (const char* name : {"quovenk", "QuoVenk", "quoVenk"})
      fs::remove_all(t / ("bin/" + std::string(name)));
    for (const std::string& name : c.beside) MakeAppFolder(t / "bin/" + name);
    WriteFile(settingsPath(t), settingsBytes("\"" + t / "saved\""));

    ProcessOptions options = isolated(t, {"-no-browser", "-port", "0"});
    for (const std::string& a : expand(c.args, t.path())) options.args.push_back(a);
    options.binary = t / "link/quovenkHost";
    Process p(std::move(options));
    ASSERT_TRUE(p.WaitForBanner());
    ASSERT_TRUE(p.WaitForStderr("press ctrl+c to quit\n"));
    const std::string want = expand(c.wantDir, t.path());
    EXPECT_EQ(LogMessages(p.Stderr())[0], "quovenk dir: " + want);
    EXPECT_EQ(ReadFile(settingsPath(t)), settingsBytes("\"" + want + "\""));
  }
}

TEST(Startup, MakesCgiScriptsExecutable) {
  struct Case {
    const char* name;
    mode_t before;
    mode_t after;
  };
  constexpr Case kCases[] = {
      {"run.PY", 0644, 0755},
      {"x.sh", 0600, 0711},
      {"notes.txt", 0644, 0644},
      {"job.pl", 0640, 0751},
  };
  TempDir t;
  MakeAppFolder(t / "app");
  for (const Case& c : kCases) WriteFile(t / "app/cgi-bin/" + c.name, "#!/bin/sh\n", c.before);
  fs::create_directories(t / "app/cgi-bin/lib.py");
  ::chmod((t / "app/cgi-bin/lib.py").c_str(), 0700);
  WriteFile(t / "tools/tool.pl", "#!/usr/bin/perl\n", 0600);
  fs::create_symlink("../../tools/tool.pl", t / "app/cgi-bin/tool.pl");

  Process p(isolated(t, {"-no-browser", "-port", "0", "-dir", t / "app"}));
  ASSERT_TRUE(p.WaitForBanner());
  for (const Case& c : kCases) {
    EXPECT_EQ(ModeOf(t / "app/cgi-bin/" + c.name), c.after) << c.name;
  }
  EXPECT_EQ(ModeOf(t / "app/cgi-bin/lib.py"), 0700u);
  EXPECT_EQ(ModeOf(t / "tools/tool.pl"), 0711u);
}

// What a page that was opened on `port` and holds the token's cookie sends for an API call.
std::optional<Response> pageApiCall(int port, const std::string& cookie) {
  return RoundTrip(port, BuildRequest("GET", "/api/utilities", port,
                                      {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}}));
}

TEST(Startup, KeptTokenKeepsAnOpenPageWorkingAcrossARestart) {
  TempDir t;
  MakeAppFolder(t / "app");
  std::string cookie;
  int port = 0;
  std::string token;
  {
    Process first(isolated(t, {"-no-browser", "-keep-token", "-dir", t / "app", "-port", "0"}));
    auto banner = first.WaitForBanner();
    ASSERT_TRUE(banner);
    port = banner->port;
    token = banner->token;
    // The page is opened on the printed URL and gets the cookie.
    auto page =
        RoundTrip(port, BuildRequest("GET", "/?qv=" + token, port, {{"Sec-Fetch-Site", "none"}}));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    auto setCookie = page->Header("Set-Cookie");
    ASSERT_TRUE(setCookie);
    cookie = setCookie->substr(0, setCookie->find(';'));
    auto call = pageApiCall(port, cookie);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->status, 200) << call->body;
  }  // the server is killed here

  const std::string tokenFile = t / "xdg/quovenkHost/token";
  EXPECT_EQ(ReadFile(tokenFile), token + "\n");
  EXPECT_EQ(ModeOf(tokenFile), 0600u);

  Process second(isolated(
      t, {"-no-browser", "-keep-token", "-dir", t / "app", "-port", std::to_string(port)}));
  auto banner = second.WaitForBanner();
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->token, token);
  auto call = pageApiCall(port, cookie);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 200) << call->body;
  EXPECT_EQ(call->body, "{\"utilities\":[]}\n");

  // Without the flag the start keeps its default: a new token, and the kept one is unused.
  Process third(isolated(t, {"-no-browser", "-dir", t / "app", "-port", "0"}));
  auto fresh = third.WaitForBanner();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->token, token);
  EXPECT_EQ(ReadFile(tokenFile), token + "\n");
}

TEST(Startup, KeptTokenFileThatOthersCouldKnowIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const TempDir& t, const std::string& path)> prepare;
    std::string want;  // the reason in the fatal line
    bool rootOnly = false;
  };
  const std::string kToken = "0123456789abcdef0123456789abcdef\n";
  const Case kCases[] = {
      {"mode 0644", [&](auto&, auto& path) { WriteFile(path, kToken, 0644); },
       " has mode 0644: group or others may know the token in it (delete the file to make a new "
       "token; it is created with mode 0600)"},
      {"link",
       [&](auto& t, auto& path) {
         WriteFile(t / "elsewhere", kToken, 0600);
         fs::create_symlink(t / "elsewhere", path);
       },
       " is a symbolic link; the token is kept only in a regular file (delete the link to make a "
       "new token)"},
      {"another owner",
       [&](auto&, auto& path) {
         WriteFile(path, kToken, 0600);
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       },
       " belongs to user 65534, not to user 0 who runs the server (delete it to make a new token)",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.rootOnly && ::geteuid() != 0) {
      std::cerr << "skipped \"" << c.name << "\": only root can give a file to another user\n";
      continue;
    }
    TempDir t;
    MakeAppFolder(t / "app");
    const std::string path = t / "xdg/quovenkHost/token";
    fs::create_directories(t / "xdg/quovenkHost");
    c.prepare(t, path);
    Process p(isolated(t, {"-no-browser", "-keep-token", "-dir", t / "app", "-port", "0"}));
    EXPECT_EQ(p.WaitExit(), 1);
    EXPECT_EQ(p.Stdout(), "");
    EXPECT_EQ(LogMessages(p.Stderr()),
              (std::vector<std::string>{"quovenkHost: keep token: " + path + c.want}));
  }
}

}  // namespace
}  // namespace e2e
