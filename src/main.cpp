// quovenkHost: settles the application folder, opens a loopback listener with a fresh access
// token, announces the URL, opens the browser on it and serves the folder until killed.

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/shutdown.h"
#include "config/config.h"
#include "http/connection_table.h"
#include "http/listener.h"
#include "locate/locate.h"
#include "server/access.h"
#include "server/server.h"
#include "xfocus/xfocus.h"

namespace {

constexpr std::string_view kProduct = "quovenkHost";
// Set by the build from the project's version.
constexpr std::string_view kVersion = QV_VERSION;

// Writes all of `text` to `fd`; console output that cannot be written is not an error here.
void writeAll(int fd, std::string_view text) { (void)base::WriteAll(fd, text); }

// How long replies in flight may still take once the server has begun to end.
constexpr auto kEndGrace = std::chrono::seconds(2);

// Waits for SIGINT, SIGTERM or SIGHUP, then ends the server: stops accepting, kills what it
// started, lets the replies in flight end for at most kEndGrace, and exits with status 0.
// Nothing runs on after the end: threads still busy are cut off with the process.
[[noreturn]] void endOnSignal() {
  int sig = base::WaitForEndSignal();
  const char* name = sigabbrev_np(sig);
  base::Logf("SIG%s: shutting down", name != nullptr ? name : "?");
  auto deadline = std::chrono::steady_clock::now() + kEndGrace;
  base::BeginShutdown();
  http::ConnectionTable::Get().WaitEmpty(deadline);
  std::fflush(nullptr);
  std::_Exit(0);
}

// Logs `text` and ends the process with status 1.
[[noreturn]] void fatal(std::string_view text) {
  base::Log(text);
  std::exit(1);
}

// Starts xdg-open on `url` with its standard streams on the null device and does not wait
// for it; it is still reaped once it ends (see base::Process::Detach). The error is that of
// starting it.
std::expected<void, base::Error> openBrowser(const std::string& url) {
  auto program = base::LookPath("xdg-open");
  if (!program) return std::unexpected(program.error());
  auto child = base::Process::Spawn({
      .program = *program,
      .args = {"xdg-open", url},
      .stdinFrom = base::Input::kNull,
      .stdoutTo = base::Output::kNull,
      .stderrTo = base::Output::kNull,
  });
  if (!child) return std::unexpected(child.error());
  child->Detach();
  return {};
}

// Settles the application folder: the -dir value, else a folder beside the executable, else
// the saved one, else the user's answer. A newly settled folder is saved; the saved folder
// itself is not written again.
std::expected<std::string, base::Error> resolveQuovenkDir(const std::string& dir) {
  // Loaded first at every start, so the settings folder exists even when -dir decides.
  // A failed load counts as no saved folder.
  std::string saved = config::Load().value_or("");

  // A folder that cannot be saved is still used, so Save's result is ignored below.
  if (!dir.empty()) {
    if (!locate::Valid(dir)) {
      return std::unexpected(
          base::Error::Message(dir + " is not a quovenk folder (index.html not found)"));
    }
    (void)config::Save(dir);
    return dir;
  }
  if (std::string beside = locate::BesideBinary(); !beside.empty()) {
    (void)config::Save(beside);
    return beside;
  }
  if (!saved.empty() && locate::Valid(saved)) return saved;
  for (;;) {
    auto answer = locate::Ask();
    if (!answer) return std::unexpected(answer.error());
    if (locate::Valid(*answer)) {
      (void)config::Save(*answer);
      return *answer;
    }
    writeAll(STDOUT_FILENO,
             *answer + " does not look like a quovenk folder (no index.html). Try again.\n");
  }
}

// What the command line asks for.
struct Options {
  int64_t port = 0;
  std::string dir;
  bool noBrowser = false;
  bool keepToken = false;
  bool version = false;
  std::optional<int> exitStatus;  // set when the program ends at once (-help, a bad flag)
};

Options parseCommandLine(int argc, char** argv) {
  Options o;
  base::FlagSet flags(argc > 0 ? argv[0] : std::string(kProduct));
  flags.Int("port", &o.port, "TCP port to listen on (0 = pick a free port)");
  flags.String("dir", &o.dir, "quovenk folder (skips auto-discovery and the folder dialog)");
  flags.Bool("no-browser", &o.noBrowser, "don't open the default browser on startup");
  flags.Bool("keep-token", &o.keepToken,
             "keep the access token across starts in the settings folder (a long-lived secret "
             "on disk; delete the token file to change it)");
  flags.Bool("version", &o.version, "print version and exit");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  base::FlagResult parsed = flags.Parse(args);
  switch (parsed.status) {
    case base::FlagResult::Status::kParsed:
      break;
    case base::FlagResult::Status::kHelp:
      writeAll(STDERR_FILENO, flags.Usage());
      o.exitStatus = 0;
      break;
    case base::FlagResult::Status::kError:
      writeAll(STDERR_FILENO, parsed.message + "\n" + flags.Usage());
      o.exitStatus = 2;
      break;
  }
  return o;
}

// The banner for the user, then the log lines.
void announce(const std::string& url, const std::string& folder) {
  writeAll(STDOUT_FILENO, "\n" + std::string(kProduct) + " " + std::string(kVersion) +
                              " is running (localhost only):\n");
  writeAll(STDOUT_FILENO, "  \u2192 " + url + "\n\n");
  base::Log("quovenk dir: " + folder);
  base::Log("press ctrl+c to quit");
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that only the ending thread takes the end signals.
  base::BlockEndSignals();
  std::thread(endOnSignal).detach();
  xfocus::InitDebug();

  // 1. The command line.
  const Options options = parseCommandLine(argc, argv);
  if (options.exitStatus) return *options.exitStatus;
  const int64_t port = options.port;

  // 2. -version touches nothing else.
  if (options.version) {
    writeAll(STDOUT_FILENO, std::string(kProduct) + " " + std::string(kVersion) + "\n");
    return 0;
  }

  // 3-4. The application folder and its scripts.
  auto folder = resolveQuovenkDir(options.dir);
  if (!folder) fatal("quovenkHost: " + folder.error().Text());
  locate::MakeCGIExecutable(*folder);

  // 5. The access token: a new one, or with -keep-token the one kept in the settings folder,
  // so that pages stay signed in across restarts on the same -port.
  std::expected<std::string, base::Error> token;
  if (options.keepToken) {
    token = config::KeptToken(server::NewToken);
    if (!token) fatal("quovenkHost: keep token: " + token.error().Text());
  } else {
    token = server::NewToken();
    if (!token) fatal("quovenkHost: generate token: " + token.error().Text());
  }

  // 6-8. The listener exists before the browser starts, so the browser's first connection
  // waits in the listen queue until serving begins.
  auto listener = http::ListenLoopback(port);
  if (!listener) fatal("quovenkHost: listen: " + listener.error().Text());
  auto boundTo = http::BoundPort(*listener);
  if (!boundTo) fatal("quovenkHost: listen: " + boundTo.error().Text());
  std::string url = "http://127.0.0.1:" + std::to_string(*boundTo) + "/?qv=" + *token;

  // 9-10. The banner for the user, then the log lines.
  announce(url, *folder);

  // 11. The browser; the server starts whether or not it could be opened.
  if (!options.noBrowser) {
    if (auto opened = openBrowser(url); !opened) {
      base::Log("could not open browser: " + opened.error().Text());
    }
  }

  // 12-13. Serve until an end signal (see endOnSignal, which then ends the process). A write to a
  // connection the peer has closed must fail with EPIPE, and a write past a file-size limit with
  // EFBIG, rather than end the process. Room for many connections and files at once. The browser
  // starter above, and every child from here on, keeps the limit the program was started with.
  if (auto raised = base::RaiseDescriptorLimit(); !raised) {
    base::Log("could not raise the descriptor limit: " + raised.error().Text());
  }
  std::unique_ptr<server::Server> srv =
      server::NewServer(*folder, *token, std::string(kVersion), *boundTo);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  const server::Server* entry = srv.get();
  auto served = http::Serve(
      std::move(*listener),
      [entry](http::ResponseWriter& w, const http::Request& r) { entry->ServeHTTP(w, r); },
      [entry](const http::Request& r) { return entry->Quick(r); });
  if (!served) fatal(served.error().Text());
  for (;;) ::pause();  // the ending thread exits
}
