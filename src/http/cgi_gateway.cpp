#include "http/cgi_gateway.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"

namespace http {
namespace {

// The line buffer through which the script's header block is read.
constexpr size_t kHeaderLineBuffer = 1024;
// One read of the script's body output, and one read of the request body.
// The whole header block of a script, as much as a request may send.
constexpr size_t kHeaderBlockLimit = 1 << 20;
constexpr size_t kCopyChunk = 32 * 1024;
// SERVER_PORT when the request's host names no port.
constexpr std::string_view kDefaultServerPort = "80";

// Splits "host:port" or "[v6]:port" the way network addresses are split; nullopt when `addr`
// is not of that form.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = addr.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else {
    host = addr.substr(0, colon);
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  std::string_view port = addr.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::pair{host, port};
}

// The digits after the host's final ":", when it ends in ":" and digits.
std::string_view trailingPort(std::string_view host) {
  size_t i = host.size();
  while (i > 0 && host[i - 1] >= '0' && host[i - 1] <= '9') --i;
  if (i == host.size() || i == 0 || host[i - 1] != ':') return {};
  return host.substr(i);
}

// "X-Forwarded-For" -> "X_FORWARDED_FOR".
std::string envHeaderName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c == '-' || c == '=')
      c = '_';
  }
  return out;
}

// The value of `name` in a "NAME=value" list; the last occurrence counts.
std::string_view lookupEnv(std::span<const std::string> env, std::string_view name) {
  std::string_view found;
  for (std::string_view e : env) {
    if (e.size() > name.size() && e[name.size()] == '=' && e.starts_with(name)) {
      found = e.substr(name.size() + 1);
    }
  }
  return found;
}

std::string_view trimHeaderValue(std::string_view v) {
  constexpr std::string_view kBlank = " \t\r\n";
  size_t b = v.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  size_t e = v.find_last_not_of(kBlank);
  return v.substr(b, e - b + 1);
}

// Fills the script's standard input from the request body on a thread of its own. The thread
// stops at the end of the body, when the script no longer reads (EPIPE), or when Stop is
// called; Stop (or the destructor) joins it, so it never outlives the request.
class BodyCopier {
 public:
  BodyCopier() = default;
  BodyCopier(const BodyCopier&) = delete;
  BodyCopier& operator=(const BodyCopier&) = delete;
  ~BodyCopier() { Stop(); }

  // Starts copying into `pipe`: `first` (bytes already read from the body), then, unless
  // `bodyEnded`, the rest of `body`.
  std::expected<void, base::Error> Start(Body& body, base::UniqueFd pipe, std::string first,
                                         bool bodyEnded) {
    stop_.Reset(eventfd(0, EFD_CLOEXEC));
    if (!stop_) return std::unexpected(base::Error::FromErrno("eventfd", "", errno));
    // A pipe the script has stopped reading must not block the thread beyond Stop.
    int flags = fcntl(pipe.get(), F_GETFL);
    if (flags < 0 || fcntl(pipe.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
      return std::unexpected(base::Error::FromErrno("fcntl", "", errno));
    }
    thread_ = std::thread(&BodyCopier::run, this, std::ref(body), std::move(pipe), std::move(first),
                          bodyEnded);
    return {};
  }

  // Tells the thread to give up (the script has exited) and waits for it.
  void Stop() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  void run(Body& body, base::UniqueFd pipe, std::string first, bool bodyEnded) {
    // A write to a pipe whose reader has gone raises SIGPIPE for this thread; blocked here, it
    // stays pending on the thread and is dropped with it, and the write fails with EPIPE.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    if (!writeAll(pipe.get(), first) || bodyEnded) return;
    std::array<char, kCopyChunk> buf;
    while (!stopped()) {
      auto n = body.Read(buf);
      if (!n || *n == 0) return;  // the end of the body, or a client that went away
      if (!writeAll(pipe.get(), std::string_view(buf.data(), *n))) return;
    }
  }

  // False when the script no longer reads (EPIPE) or Stop was called.
  bool writeAll(int fd, std::string_view bytes) const {
    while (!bytes.empty()) {
      ssize_t w = write(fd, bytes.data(), bytes.size());
      if (w > 0) {
        bytes.remove_prefix(static_cast<size_t>(w));
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN) return false;
      if (!waitWritable(fd)) return false;
    }
    return true;
  }

  bool stopped() const {
    pollfd p{.fd = stop_.get(), .events = POLLIN, .revents = 0};
    return poll(&p, 1, 0) > 0;
  }

  // Waits until `fd` takes more bytes; false once Stop was called.
  bool waitWritable(int fd) const {
    pollfd p[2] = {{.fd = fd, .events = POLLOUT, .revents = 0},
                   {.fd = stop_.get(), .events = POLLIN, .revents = 0}};
    for (;;) {
      int rc = poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || p[1].revents != 0) return false;
      return true;  // writable, or an error the next write reports
    }
  }

  base::UniqueFd stop_;  // readable once Stop was called
  std::thread thread_;
};

// Reads the script's output: first line by line through a fixed buffer, then the rest as it
// comes, starting with what the buffer still holds.
class OutputReader {
 public:
  explicit OutputReader(int fd) : fd_(fd) {}

  enum class LineStatus { kLine, kEnd, kTooLong, kError };

  // Reads the next line into `line`, without its "\n" or "\r\n". A line counts as too long
  // when the buffer fills up before its line feed arrives.
  LineStatus ReadLine(std::string& line) {
    for (;;) {
      std::string_view held(buf_.data() + start_, end_ - start_);
      size_t lf = held.find('\n');
      if (lf != std::string_view::npos) {
        std::string_view text = held.substr(0, lf);
        if (text.ends_with('\r')) text.remove_suffix(1);
        line.assign(text);
        start_ += lf + 1;
        return LineStatus::kLine;
      }
      if (held.size() == buf_.size()) return LineStatus::kTooLong;
      if (eof_) {
        if (held.empty()) return LineStatus::kEnd;
        line.assign(held);  // a last line without its line end
        start_ = end_;
        return LineStatus::kLine;
      }
      if (!fill()) return LineStatus::kError;
    }
  }

  // What the line buffer still holds, handed out once.
  std::string_view TakeBuffered() {
    std::string_view held(buf_.data() + start_, end_ - start_);
    start_ = end_;
    return held;
  }

  const base::Error& error() const { return error_; }

 private:
  // Moves the held bytes to the front and reads more behind them. False on a read error.
  bool fill() {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    for (;;) {
      ssize_t n = read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = base::Error::FromErrno("read", "", errno);
        return false;
      }
      if (n == 0) eof_ = true;
      end_ += static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  std::array<char, kHeaderLineBuffer> buf_;
  size_t start_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // one past the last byte read
  bool eof_ = false;
  base::Error error_;
};

// Reads the script's header block and, when it is sound, sends the reply headers and status
// and copies the body. Returns false when the script must be killed.
bool relayOutput(ResponseWriter& w, int stdoutFd) {
  OutputReader out(stdoutFd);
  Headers headers;
  int status = 0;
  int headerLines = 0;
  size_t headerBytes = 0;
  bool sawBlankLine = false;
  std::string line;
  for (;;) {
    auto got = out.ReadLine(line);
    if (got == OutputReader::LineStatus::kTooLong) {
      w.WriteHeader(500);
      base::Log("cgi: long header line from subprocess.");
      return true;
    }
    // Each line is short, but a script that never ends its header block must not fill memory.
    headerBytes += line.size() + 1;
    if (headerBytes > kHeaderBlockLimit) {
      w.WriteHeader(500);
      base::Log("cgi: header block too large from subprocess.");
      return true;
    }
    if (got == OutputReader::LineStatus::kEnd) break;
    if (got == OutputReader::LineStatus::kError) {
      w.WriteHeader(500);
      base::Logf("cgi: error reading headers: %s", out.error().Text().c_str());
      return true;
    }
    if (line.empty()) {
      sawBlankLine = true;
      break;
    }
    ++headerLines;
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      base::Logf("cgi: bogus header line: %s", line.c_str());
      continue;
    }
    std::string_view name = std::string_view(line).substr(0, colon);
    if (!IsToken(name)) {
      base::Logf("cgi: invalid header name: %s", base::Quote(name).c_str());
      continue;
    }
    std::string_view value = trimHeaderValue(std::string_view(line).substr(colon + 1));
    if (name != "Status") {
      headers.Add(name, std::string(value));
      continue;
    }
    if (value.size() < 3) {
      base::Logf("cgi: bogus status (short): %s", base::Quote(value).c_str());
      return true;
    }
    std::string_view code = value.substr(0, 3);
    bool digits = code.find_first_not_of("0123456789") == std::string_view::npos;
    bool signedNumber = (code[0] == '+' || code[0] == '-') &&
                        code.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits) {
      base::Logf("cgi: bogus status: %s", base::Quote(value).c_str());
      base::Logf("cgi: line was %s", base::Quote(line).c_str());
      // A signed number could be taken for a status code, but no reply can carry it.
      if (signedNumber) w.WriteHeader(500);
      return true;
    }
    status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    if (status < 100) {
      base::Logf("cgi: bogus status: %s", base::Quote(value).c_str());
      base::Logf("cgi: line was %s", base::Quote(line).c_str());
      w.WriteHeader(500);
      return true;
    }
  }

  if (headerLines == 0 || !sawBlankLine) {
    w.WriteHeader(500);
    base::Log("cgi: no headers");
    return true;
  }
  if (status == 0 && !headers.Get("Location").empty()) status = 302;
  if (status == 0 && headers.Get("Content-Type").empty()) {
    w.WriteHeader(500);
    base::Log("cgi: missing required Content-Type in headers");
    return true;
  }
  if (status == 0) status = 200;

  for (const auto& [name, value] : headers.fields()) w.header().Add(name, value);
  w.WriteHeader(status);

  // The body goes to the client piece by piece as the script writes it.
  std::string_view buffered = out.TakeBuffered();
  if (!buffered.empty() && !w.Write(buffered)) {
    base::Log("cgi: copy error: write to the client failed");
    return false;
  }
  std::array<char, kCopyChunk> chunk;
  for (;;) {
    ssize_t n = read(stdoutFd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Logf("cgi: copy error: %s", base::Error::FromErrno("read", "", errno).Text().c_str());
      return false;
    }
    if (n == 0) return true;
    if (!w.Write(std::string_view(chunk.data(), static_cast<size_t>(n)))) {
      base::Log("cgi: copy error: write to the client failed");
      return false;
    }
  }
}

}  // namespace

bool RelayCgiOutput(ResponseWriter& w, int stdoutFd) { return relayOutput(w, stdoutFd); }

std::vector<std::string> CgiEnv(const Request& r, const CgiOptions& options,
                                std::span<const std::string> serverEnv) {
  std::string pathInfo = r.path;
  if (options.rootPrefix != "/" && pathInfo.starts_with(options.rootPrefix)) {
    pathInfo.erase(0, options.rootPrefix.size());
  }
  std::string requestUri = r.rawPath.empty() ? "/" : r.rawPath;
  if (r.target.find('?') != std::string::npos) requestUri += "?" + r.rawQuery;
  std::string_view port = trailingPort(r.host);
  auto remote = splitHostPort(r.remoteAddr);
  auto server = splitHostPort(r.host);

  std::vector<std::string> env = {
      "SERVER_SOFTWARE=" + options.serverSoftware,
      "SERVER_PROTOCOL=HTTP/1.1",
      "HTTP_HOST=" + r.host,
      "GATEWAY_INTERFACE=CGI/1.1",
      "REQUEST_METHOD=" + r.method,
      "QUERY_STRING=" + r.rawQuery,
      "REQUEST_URI=" + requestUri,
      "PATH_INFO=" + pathInfo,
      "SCRIPT_NAME=" + options.rootPrefix,
      "SCRIPT_FILENAME=" + options.scriptPath,
      "SERVER_PORT=" + std::string(port.empty() ? kDefaultServerPort : port),
  };
  if (remote) {
    env.push_back("REMOTE_ADDR=" + std::string(remote->first));
    env.push_back("REMOTE_HOST=" + std::string(remote->first));
    env.push_back("REMOTE_PORT=" + std::string(remote->second));
  } else {
    env.push_back("REMOTE_ADDR=" + r.remoteAddr);
    env.push_back("REMOTE_HOST=" + r.remoteAddr);
  }
  env.push_back("SERVER_NAME=" + (server ? std::string(server->first) : r.host));

  // One variable per header name, its values joined, in the order the names first appear.
  std::vector<std::string_view> seen;
  for (const auto& [name, unused] : r.headers.fields()) {
    std::string key = envHeaderName(name);
    if (key == "HOST" || key == "PROXY") continue;
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    std::string_view separator = key == "COOKIE" ? "; " : ", ";
    std::string joined;
    bool first = true;
    for (const auto& [other, value] : r.headers.fields()) {
      if (other != name) continue;
      if (!first) joined += separator;
      joined += value;
      first = false;
    }
    env.push_back("HTTP_" + key + "=" + joined);
  }

  if (r.contentLength > 0) env.push_back("CONTENT_LENGTH=" + std::to_string(r.contentLength));
  if (std::string_view type = r.headers.Get("Content-Type"); !type.empty()) {
    env.push_back("CONTENT_TYPE=" + std::string(type));
  }
  std::string_view path = lookupEnv(serverEnv, "PATH");
  env.push_back("PATH=" + std::string(path.empty() ? kDefaultScriptPath : path));
  for (const std::string& name : options.inheritEnv) {
    std::string_view value = lookupEnv(serverEnv, name);
    if (!value.empty()) env.push_back(name + "=" + std::string(value));
  }
  return base::MergeEnv(env);
}

void ServeCGI(ResponseWriter& w, const Request& r, const CgiOptions& options) {
  if (!r.transferEncoding.empty() && r.transferEncoding.front() == "chunked") {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(400);
    w.Write(kChunkedBodyRefused);
    return;
  }

  bool feedBody = r.contentLength != 0;
  // The first read of the body may answer "Expect: 100-continue" on the connection; made here,
  // it cannot cross the reply, which only this thread writes.
  std::string first;
  bool bodyEnded = !feedBody;
  if (feedBody) {
    first.resize(kCopyChunk);
    auto n = r.body.Read(first);
    first.resize(n ? *n : 0);
    bodyEnded = !n || *n == 0;
  }
  auto process = base::Process::Spawn({
      .program = options.program.empty() ? options.scriptPath : options.program,
      .args = {options.scriptPath},
      .cwd = options.workingDir,
      .env = CgiEnv(r, options, base::Environ()),
      .stdinFrom = feedBody ? base::Input::kPipe : base::Input::kNull,
      .stdoutTo = base::Output::kPipe,
      .stderrTo = base::Output::kInherit,
      // A reply that can no longer be written stops the script and everything it started.
      .ownProcessGroup = true,
  });
  if (!process) {
    w.WriteHeader(500);
    base::Logf("CGI error: %s", process.error().Text().c_str());
    return;
  }
  base::UniqueFd stdoutPipe = process->TakeStdout();

  BodyCopier copier;
  if (feedBody) {
    if (auto started = copier.Start(r.body, process->TakeStdin(), std::move(first), bodyEnded);
        !started) {
      w.WriteHeader(500);
      base::Logf("CGI error: %s", started.error().Text().c_str());
      stdoutPipe.Reset();
      process->Kill();
      (void)process->Wait();
      return;
    }
  }

  if (!relayOutput(w, stdoutPipe.get())) process->Kill();

  // Closing our end first makes a script still writing fail instead of waiting for a reader.
  stdoutPipe.Reset();
  if (auto waited = process->Wait(); !waited) {
    base::Logf("cgi: %s", waited.error().Text().c_str());
  }
  copier.Stop();
}

}  // namespace http
