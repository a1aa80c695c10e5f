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

// The longest header line a script may write, without its line end (a session cookie or a
// long redirect target fits easily).
constexpr size_t kHeaderLineLimit = 64 * 1024;
// The whole header block of a script, as much as a request may send.
constexpr size_t kHeaderBlockLimit = 1 << 20;
// One read of the script's body output, and one read of the request body.
constexpr size_t kCopyChunk = 32 * 1024;
// A chunked request body is held in memory up to this size, in a temporary file beyond it.
constexpr size_t kSpoolInMemory = 4 << 20;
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

// A file that nobody else can open and that is gone once its descriptor is closed, in the
// temporary folder ($TMPDIR, else /tmp).
std::expected<base::UniqueFd, base::Error> openTempFile() {
  const char* env = getenv("TMPDIR");
  std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  base::UniqueFd fd(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return std::unexpected(base::Error::FromErrno("open", dir, errno));
  }
  // A file system without unnamed files: a named one, removed at once.
  std::string path = dir + "/quovenkHost-body-XXXXXX";
  fd.Reset(mkostemp(path.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(base::Error::FromErrno("open", path, errno));
  unlink(path.c_str());
  return fd;
}

// A request body read whole before the script starts, so that the script can be told its
// length: in memory while it is small, in an unnamed temporary file beyond that. Read hands the
// bytes out again from the start.
class SpooledBody : public BodySource {
 public:
  enum class Failure { kTooLarge, kClient, kStorage };

  // Reads the rest of `body`, at most `limit` bytes. The text of a failure is in error().
  std::expected<void, Failure> Fill(Body& body, int64_t limit) {
    body.SetLimit(limit);
    std::array<char, kCopyChunk> buf;
    for (;;) {
      auto n = body.Read(buf);
      if (!n) {
        error_ = n.error();
        return std::unexpected(n.error() == kBodyTooLarge ? Failure::kTooLarge : Failure::kClient);
      }
      if (*n == 0) return {};
      std::string_view bytes(buf.data(), *n);
      if (!file_ && memory_.size() + bytes.size() > kSpoolInMemory) {
        auto file = openTempFile();
        if (!file) {
          error_ = file.error().Text();
          return std::unexpected(Failure::kStorage);
        }
        file_ = std::move(*file);
        if (!store(memory_)) return std::unexpected(Failure::kStorage);
        std::string().swap(memory_);
      }
      if (file_) {
        if (!store(bytes)) return std::unexpected(Failure::kStorage);
      } else {
        memory_.append(bytes);
      }
      size_ += static_cast<int64_t>(bytes.size());
    }
  }

  std::expected<size_t, std::string> Read(std::span<char> buf) override {
    size_t want = static_cast<size_t>(std::min<int64_t>(size_ - offset_, buf.size()));
    if (want == 0) return 0;
    if (!file_) {
      memory_.copy(buf.data(), want, static_cast<size_t>(offset_));
    } else {
      ssize_t n;
      do {
        n = pread(file_.get(), buf.data(), want, offset_);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return std::unexpected(n < 0 ? base::ErrnoText(errno) : "file shrank");
      want = static_cast<size_t>(n);
    }
    offset_ += static_cast<int64_t>(want);
    return want;
  }

  int64_t size() const { return size_; }
  const std::string& error() const { return error_; }

 private:
  bool store(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = write(file_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = base::Error::FromErrno("write", "temporary file", errno).Text();
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  std::string memory_;   // the body while it is small
  base::UniqueFd file_;  // the body once it is not
  int64_t size_ = 0;     // bytes stored
  int64_t offset_ = 0;   // bytes handed out by Read
  std::string error_;
};

// Reads the script's output: first line by line through a fixed buffer, then the rest as it
// comes, starting with what the buffer still holds.
class OutputReader {
 public:
  explicit OutputReader(int fd) : fd_(fd) {}

  enum class LineStatus { kLine, kEnd, kTooLong, kError };

  // Reads the next line into `line`, without its "\n" or "\r\n". A line counts as too long
  // when it holds more than kHeaderLineLimit bytes without its line end.
  LineStatus ReadLine(std::string& line) {
    for (;;) {
      std::string_view held(buf_.data() + start_, end_ - start_);
      size_t lf = held.find('\n');
      if (lf != std::string_view::npos) {
        std::string_view text = held.substr(0, lf);
        if (text.ends_with('\r')) text.remove_suffix(1);
        if (text.size() > kHeaderLineLimit) return LineStatus::kTooLong;
        line.assign(text);
        start_ += lf + 1;
        return LineStatus::kLine;
      }
      if (held.size() == buf_.size()) return LineStatus::kTooLong;
      if (eof_) {
        if (held.empty()) return LineStatus::kEnd;
        if (held.size() > kHeaderLineLimit) return LineStatus::kTooLong;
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
  // The longest line with its CRLF; on the heap, as it is large for a thread's stack.
  std::vector<char> buf_ = std::vector<char>(kHeaderLineLimit + 2);
  size_t start_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // one past the last byte read
  bool eof_ = false;
  base::Error error_;
};

// A header block that is not relayed: the fault has been logged and, where the script's
// reply cannot stand, answered with 500.
struct HeadRefused {};

// The header block a script wrote.
struct ScriptHead {
  Headers headers;  // its fields, "Status" left out
  int status = 0;   // the status it asked for; 0 when it named none
};

// The status a "Status" field's value names ("404 Not Found" -> 404). `line` is the whole line,
// for the log.
std::expected<int, HeadRefused> statusField(std::string_view value, const std::string& line,
                                            ResponseWriter& w) {
  if (value.size() < 3) {
    base::Logf("cgi: bogus status (short): %s", base::Quote(value).c_str());
    return std::unexpected(HeadRefused{});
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
    return std::unexpected(HeadRefused{});
  }
  int status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (status < 100) {
    base::Logf("cgi: bogus status: %s", base::Quote(value).c_str());
    base::Logf("cgi: line was %s", base::Quote(line).c_str());
    w.WriteHeader(500);
    return std::unexpected(HeadRefused{});
  }
  return status;
}

// Answers 500 for a header block that cannot be relayed, logging `why`.
std::unexpected<HeadRefused> refuseHead(ResponseWriter& w, const std::string& why) {
  w.WriteHeader(500);
  base::Log(why);
  return std::unexpected(HeadRefused{});
}

// Reads the script's header block up to the empty line that ends it. Lines without a colon or
// with an invalid name are logged and skipped.
std::expected<ScriptHead, HeadRefused> readScriptHead(OutputReader& out, ResponseWriter& w) {
  ScriptHead head;
  int headerLines = 0;
  size_t headerBytes = 0;
  std::string line;
  for (;;) {
    auto got = out.ReadLine(line);
    if (got == OutputReader::LineStatus::kTooLong) {
      return refuseHead(w, "cgi: long header line from subprocess.");
    }
    // Each line is short, but a script that never ends its header block must not fill memory.
    headerBytes += line.size() + 1;
    if (headerBytes > kHeaderBlockLimit) {
      return refuseHead(w, "cgi: header block too large from subprocess.");
    }
    if (got == OutputReader::LineStatus::kEnd) break;
    if (got == OutputReader::LineStatus::kError) {
      return refuseHead(w, "cgi: error reading headers: " + out.error().Text());
    }
    if (line.empty()) {
      if (headerLines == 0) break;
      return head;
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
    std::string_view value = base::Trim(std::string_view(line).substr(colon + 1), " \t\r\n");
    if (name != "Status") {
      head.headers.Add(name, std::string(value));
      continue;
    }
    auto status = statusField(value, line, w);
    if (!status) return std::unexpected(status.error());
    head.status = *status;
  }
  return refuseHead(w, "cgi: no headers");
}

// Copies the script's body to the client piece by piece as the script writes it, starting with
// what the line reader still holds. False when the copy failed and the script must be killed.
bool copyBody(OutputReader& out, int stdoutFd, ResponseWriter& w) {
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

// Reads the script's header block and, when it is sound, sends the reply headers and status
// and copies the body. Returns false when the script must be killed.
bool relayOutput(ResponseWriter& w, int stdoutFd) {
  OutputReader out(stdoutFd);
  auto head = readScriptHead(out, w);
  if (!head) return true;
  int status = head->status;
  if (status == 0 && !head->headers.Get("Location").empty()) status = 302;
  if (status == 0 && head->headers.Get("Content-Type").empty()) {
    w.WriteHeader(500);
    base::Log("cgi: missing required Content-Type in headers");
    return true;
  }
  if (status == 0) status = 200;

  for (const auto& [name, value] : head->headers.fields()) w.header().Add(name, value);
  w.WriteHeader(status);
  return copyBody(out, stdoutFd, w);
}

// Appends the variables that carry the request's header fields: one per header name, its
// values joined, in the order the names first appear. A body read whole before the script starts
// has a length instead of its transfer coding.
void appendHeaderVariables(const Request& r, std::optional<int64_t> bodyLength,
                           std::vector<std::string>& env) {
  std::vector<std::string_view> seen;
  for (const auto& [name, unused] : r.headers.fields()) {
    std::string key = envHeaderName(name);
    if (key == "HOST" || key == "PROXY") continue;
    if (bodyLength && key == "TRANSFER_ENCODING") {
      // The body the script reads is no longer chunked: it has a length instead.
      env.push_back("HTTP_CONTENT_LENGTH=" + std::to_string(*bodyLength));
      continue;
    }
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
}

// Reads a chunked request body whole into `spooled`, so that the script can be told its length.
// False when it could not be read: the reply has been written.
bool spoolChunkedBody(ResponseWriter& w, const Request& r, const CgiOptions& options,
                      SpooledBody& spooled) {
  auto filled = spooled.Fill(r.body, options.chunkedBodyLimit);
  if (filled) return true;
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  switch (filled.error()) {
    case SpooledBody::Failure::kTooLarge:
      w.WriteHeader(413);
      w.Write("request body too large: a chunked body may hold at most " +
              std::to_string(options.chunkedBodyLimit >> 20) + " MiB\n");
      break;
    case SpooledBody::Failure::kClient:
      w.WriteHeader(400);
      w.Write("cannot read the request body: " + spooled.error() + "\n");
      break;
    case SpooledBody::Failure::kStorage:
      w.WriteHeader(500);
      base::Logf("cgi: storing the request body: %s", spooled.error().c_str());
      break;
  }
  return false;
}

// The first bytes of a request body, read before the script starts.
struct FirstBytes {
  std::string bytes;
  bool ended = true;  // the body ended with them (or could not be read)
};

// Reads the first piece of `body`. This first read may answer "Expect: 100-continue" on the
// connection; made before the script starts, it cannot cross the reply, which only this thread
// writes.
FirstBytes readFirstBytes(Body& body) {
  FirstBytes first;
  first.bytes.resize(kCopyChunk);
  auto n = body.Read(first.bytes);
  first.bytes.resize(n ? *n : 0);
  first.ended = !n || *n == 0;
  return first;
}

}  // namespace

bool RelayCgiOutput(ResponseWriter& w, int stdoutFd) { return relayOutput(w, stdoutFd); }

std::vector<std::string> CgiEnv(const Request& r, const CgiOptions& options,
                                std::span<const std::string> serverEnv,
                                std::optional<int64_t> bodyLength) {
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

  appendHeaderVariables(r, bodyLength, env);

  int64_t length = bodyLength.value_or(r.contentLength);
  if (length > 0) env.push_back("CONTENT_LENGTH=" + std::to_string(length));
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
  // A script learns a body's length before it reads it, so a chunked body is read whole first
  // and then given like one sent with its length.
  Body* input = &r.body;
  SpooledBody spooled;
  Body spooledInput(&spooled, nullptr);
  std::optional<int64_t> spooledLength;
  if (!r.transferEncoding.empty() && r.transferEncoding.front() == "chunked") {
    if (!spoolChunkedBody(w, r, options, spooled)) return;
    input = &spooledInput;
    spooledLength = spooled.size();
  }

  bool feedBody = spooledLength ? *spooledLength != 0 : r.contentLength != 0;
  FirstBytes first;
  if (feedBody) first = readFirstBytes(*input);
  auto process = base::Process::Spawn({
      .program = options.program.empty() ? options.scriptPath : options.program,
      .args = {options.scriptPath},
      .cwd = options.workingDir,
      .env = CgiEnv(r, options, base::Environ(), spooledLength),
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
    if (auto started =
            copier.Start(*input, process->TakeStdin(), std::move(first.bytes), first.ended);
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
