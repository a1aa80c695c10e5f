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
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"

namespace http {
namespace {

// What to do about a script that cannot be started, by the system's reason; empty when there is
// nothing to add to the reason itself.
std::string_view startAdvice(int errnum) {
  switch (errnum) {
    case EACCES:
      return "the script is not executable, or a folder above it cannot be searched: run "
             "chmod +x on it";
    case ENOEXEC:
      return "the script's first line is no \"#!\" line naming its interpreter, such as "
             "#!/bin/sh";
    case ENOENT:
      return "the interpreter named on the script's \"#!\" line is not installed there, or "
             "the line ends in a carriage return from Windows line ends";
    case ETXTBSY:
      return "the script is still open for writing; try again once it is saved";
    default:
      return "";
  }
}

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
        return std::unexpected(body.TooLarge() ? Failure::kTooLarge : Failure::kClient);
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
std::expected<int, HeadRefused> statusField(std::string_view value, std::string_view line,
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

// Turns the script's output, handed over piece by piece as the script writes it, into the
// reply: the header block line by line (each line and the whole block bounded), then, once its
// empty line has come, the status and header with the first body bytes, and from then on every
// piece at once. The head goes out when the script pauses (CaughtUp), so that a script that
// writes its whole reply and ends at once is answered in one write, with its length.
class ScriptOutput {
 public:
  explicit ScriptOutput(ResponseWriter& w) : w_(w) {}

  // Takes the next piece of output. False once the rest is not wanted: the header block was
  // refused, or writing to the client failed (see clientFailed); the script is then stopped.
  bool Feed(std::string_view bytes) {
    switch (state_) {
      case State::kHead:
        held_.append(bytes);
        return readHead();
      case State::kBody:
        return sendBody(bytes);
      case State::kOver:
        return false;
    }
    return false;
  }

  // The end of the output: a header block still unfinished is answered now.
  void End() {
    if (state_ != State::kHead) return;
    std::string_view rest = std::string_view(held_).substr(start_);
    if (!rest.empty()) {
      // A last line without its line end.
      if (rest.size() > kHeaderLineLimit) {
        refuse("cgi: long header line from subprocess.");
        return;
      }
      if (!headerLine(std::string(rest))) return;
    }
    refuse("cgi: no headers");
  }

  // Everything the script has written so far has been fed: sends a head still held, with the
  // body bytes after it. False when writing to the client failed.
  bool CaughtUp() {
    if (state_ == State::kBody && !w_.Flush()) return clientGone();
    return true;
  }

  // Whether a write to the client failed.
  bool clientFailed() const { return clientFailed_; }
  // Whether the header block is still being read.
  bool readingHead() const { return state_ == State::kHead; }

 private:
  enum class State { kHead, kBody, kOver };

  // Reads the complete lines held so far; on the empty line that ends the block, starts the
  // reply with what follows it.
  bool readHead() {
    for (;;) {
      size_t lf = held_.find('\n', start_);
      if (lf == std::string::npos) {
        // The longest line with its CRLF fits; anything longer without a line end cannot.
        if (held_.size() - start_ >= kHeaderLineLimit + 2) {
          return refuse("cgi: long header line from subprocess.");
        }
        held_.erase(0, start_);
        start_ = 0;
        return true;
      }
      std::string_view text = std::string_view(held_).substr(start_, lf - start_);
      if (text.ends_with('\r')) text.remove_suffix(1);
      start_ = lf + 1;
      if (text.size() > kHeaderLineLimit) return refuse("cgi: long header line from subprocess.");
      // Each line is short, but a script that never ends its header block must not fill memory.
      headerBytes_ += text.size() + 1;
      if (headerBytes_ > kHeaderBlockLimit) {
        return refuse("cgi: header block too large from subprocess.");
      }
      if (text.empty()) {
        if (headerLines_ == 0) return refuse("cgi: no headers");
        return startReply();
      }
      if (!headerLine(std::string(text))) return false;
    }
  }

  // Takes one line of the block. False when it ends the reply (a bad Status).
  bool headerLine(const std::string& line) {
    ++headerLines_;
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      base::Logf("cgi: bogus header line: %s", line.c_str());
      return true;
    }
    std::string_view name = std::string_view(line).substr(0, colon);
    if (!IsToken(name)) {
      base::Logf("cgi: invalid header name: %s", base::Quote(name).c_str());
      return true;
    }
    std::string_view value = base::Trim(std::string_view(line).substr(colon + 1), " \t\r\n");
    if (name != "Status") {
      head_.headers.Add(name, std::string(value));
      return true;
    }
    auto status = statusField(value, line, w_);
    if (!status) {
      state_ = State::kOver;
      return false;
    }
    head_.status = *status;
    return true;
  }

  // Sends the status and header for the complete block, with the body bytes already held.
  bool startReply() {
    int status = head_.status;
    if (status == 0 && !head_.headers.Get("Location").empty()) status = 302;
    if (status == 0 && head_.headers.Get("Content-Type").empty()) {
      return refuse("cgi: missing required Content-Type in headers");
    }
    if (status == 0) status = 200;
    for (const auto& [name, value] : head_.headers.fields()) w_.header().Add(name, value);
    w_.WriteHeader(status);
    state_ = State::kBody;
    std::string first = held_.substr(start_);
    std::string().swap(held_);
    if (!first.empty() && !w_.Write(first)) return clientGone();
    return true;
  }

  // Once the head has gone out, every write goes to the client at once.
  bool sendBody(std::string_view bytes) {
    if (bytes.empty()) return true;
    if (!w_.Write(bytes)) return clientGone();
    return true;
  }

  bool clientGone() {
    base::Log("cgi: copy error: write to the client failed");
    clientFailed_ = true;
    state_ = State::kOver;
    return false;
  }

  // Answers 500 for a header block that cannot be relayed, logging `why`.
  bool refuse(std::string_view why) {
    w_.WriteHeader(500);
    base::Log(std::string(why));
    state_ = State::kOver;
    return false;
  }

  ResponseWriter& w_;
  State state_ = State::kHead;
  std::string held_;  // output of the header block not yet taken as lines, from start_ on
  size_t start_ = 0;
  ScriptHead head_;
  int headerLines_ = 0;     // lines of the block, skipped ones included
  size_t headerBytes_ = 0;  // bytes of the block so far
  bool clientFailed_ = false;
};

// `url` with the members `name` taken out of its query (before any "#").
std::string withoutUrlQueryMember(std::string_view url, std::string_view name) {
  size_t question = url.find('?');
  if (question == std::string_view::npos) return std::string(url);
  size_t hash = url.find('#', question);
  std::string_view query = url.substr(
      question + 1, hash == std::string_view::npos ? std::string_view::npos : hash - question - 1);
  std::string out(url.substr(0, question));
  std::string kept = WithoutQueryMember(query, name);
  if (!kept.empty()) out += "?" + kept;
  if (hash != std::string_view::npos) out += url.substr(hash);
  return out;
}

// Appends the variables that carry the request's header fields: one per field name, its values
// joined, in the order the names first appear; the hidden fields, cookies and query member left
// out. One pass over the fields, so the time taken grows with their number and no faster. A
// body read whole before the script starts has a length instead of its transfer coding.
void appendHeaderVariables(const Request& r, const CgiOptions& options,
                           std::optional<int64_t> bodyLength, std::vector<std::string>& env) {
  std::vector<std::string> hidden;  // in the form the request's fields are stored in
  for (const std::string& name : options.hiddenHeaders) hidden.push_back(CanonicalName(name));
  std::unordered_map<std::string_view, size_t> at;  // field name -> its entry in env
  for (const auto& [name, value] : r.headers.fields()) {
    if (std::find(hidden.begin(), hidden.end(), name) != hidden.end()) continue;
    std::string key = envHeaderName(name);
    if (key == "HOST" || key == "PROXY") continue;
    if (bodyLength && key == "TRANSFER_ENCODING") {
      // The body the script reads is no longer chunked: it has a length instead.
      env.push_back("HTTP_CONTENT_LENGTH=" + std::to_string(*bodyLength));
      continue;
    }
    bool cookie = key == "COOKIE";
    std::string shown = value;
    if (cookie && options.hiddenCookie) {
      shown = WithoutCookies(value, options.hiddenCookie);
      if (shown.empty()) continue;
    } else if (key == "REFERER" && !options.hiddenQueryMember.empty()) {
      shown = withoutUrlQueryMember(value, options.hiddenQueryMember);
    }
    auto [it, added] = at.try_emplace(name, env.size());
    if (added) {
      env.push_back("HTTP_" + key + "=" + shown);
    } else {
      env[it->second] += cookie ? "; " : ", ";
      env[it->second] += shown;
    }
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

std::string WithoutQueryMember(std::string_view query, std::string_view name) {
  std::string out;
  size_t from = 0;
  while (from <= query.size()) {
    size_t end = query.find_first_of("&;", from);
    size_t next = end == std::string_view::npos ? query.size() + 1 : end + 1;
    std::string_view member = query.substr(from, next - from);  // with its separator
    std::string_view key = query.substr(from, std::min(end, query.size()) - from);
    key = key.substr(0, key.find('='));
    auto decoded = Unescape(key, /*plusIsSpace=*/true);
    if (!(decoded && *decoded == name)) out += member;
    from = next;
  }
  // A member taken from the end leaves the separator before it behind.
  if (!out.empty() && (out.back() == '&' || out.back() == ';') &&
      !(query.ends_with('&') || query.ends_with(';'))) {
    out.pop_back();
  }
  return out;
}

std::string WithoutCookies(std::string_view cookies,
                           const std::function<bool(std::string_view)>& hidden) {
  std::string out;
  while (!cookies.empty()) {
    size_t semi = cookies.find(';');
    std::string_view part = base::TrimBlanks(cookies.substr(0, semi));
    cookies = semi == std::string_view::npos ? std::string_view{} : cookies.substr(semi + 1);
    if (part.empty()) continue;
    std::string_view name = base::TrimBlanks(part.substr(0, part.find('=')));
    if (hidden(name)) continue;
    if (!out.empty()) out += "; ";
    out += part;
  }
  return out;
}

bool RelayCgiOutput(ResponseWriter& w, int stdoutFd) {
  ScriptOutput output(w);
  std::array<char, kCopyChunk> chunk;
  for (;;) {
    ssize_t n = read(stdoutFd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Logf("cgi: error reading output: %s",
                 base::Error::FromErrno("read", "", errno).Text().c_str());
      break;
    }
    if (n == 0) break;
    if (!output.Feed(std::string_view(chunk.data(), static_cast<size_t>(n)))) break;
  }
  output.End();
  return !output.clientFailed();
}

std::vector<std::string> CgiEnv(const Request& r, const CgiOptions& options,
                                std::span<const std::string> serverEnv,
                                std::optional<int64_t> bodyLength) {
  std::string query = options.hiddenQueryMember.empty()
                          ? r.rawQuery
                          : WithoutQueryMember(r.rawQuery, options.hiddenQueryMember);
  std::string requestUri = r.rawPath.empty() ? "/" : r.rawPath;
  // A "?" stays when it came without a query, not when only a hidden member followed it.
  if (r.target.find('?') != std::string::npos && (!query.empty() || r.rawQuery.empty())) {
    requestUri += "?" + query;
  }
  std::string_view port = trailingPort(r.host);
  auto remote = splitHostPort(r.remoteAddr);
  auto server = splitHostPort(r.host);

  std::vector<std::string> env = {
      "SERVER_SOFTWARE=" + options.serverSoftware,
      "SERVER_PROTOCOL=HTTP/1." + std::to_string(r.versionMinor),
      "HTTP_HOST=" + r.host,
      "GATEWAY_INTERFACE=CGI/1.1",
      "REQUEST_METHOD=" + r.method,
      "QUERY_STRING=" + query,
      "REQUEST_URI=" + requestUri,
      "PATH_INFO=" + options.pathInfo,
      "SCRIPT_NAME=" + options.scriptName,
      "SCRIPT_FILENAME=" + options.scriptPath,
      "SERVER_PORT=" + std::string(port.empty() ? kDefaultServerPort : port),
      // Set by servers that run scripts for a request; php-cgi refuses to run without it.
      "REDIRECT_STATUS=200",
  };
  if (!options.pathTranslated.empty()) env.push_back("PATH_TRANSLATED=" + options.pathTranslated);
  if (!options.authType.empty()) env.push_back("AUTH_TYPE=" + options.authType);
  if (!options.remoteUser.empty()) env.push_back("REMOTE_USER=" + options.remoteUser);
  if (remote) {
    env.push_back("REMOTE_ADDR=" + std::string(remote->first));
    env.push_back("REMOTE_HOST=" + std::string(remote->first));
    env.push_back("REMOTE_PORT=" + std::string(remote->second));
  } else {
    env.push_back("REMOTE_ADDR=" + r.remoteAddr);
    env.push_back("REMOTE_HOST=" + r.remoteAddr);
  }
  env.push_back("SERVER_NAME=" + (server ? std::string(server->first) : r.host));

  appendHeaderVariables(r, options, bodyLength, env);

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
      .stdoutTo = base::Output::kCapture,
      .stderrTo = base::Output::kInherit,
      // A reply that can no longer be written stops the script and everything it started.
      .ownProcessGroup = true,
  });
  if (!process) {
    w.WriteHeader(500);
    std::string line = "CGI error: " + process.error().Text();
    if (std::string_view advice = startAdvice(process.error().errnum); !advice.empty()) {
      line += " (" + std::string(advice) + ")";
    }
    base::Log(line);
    return;
  }

  BodyCopier copier;
  if (feedBody) {
    if (auto started =
            copier.Start(*input, process->TakeStdin(), std::move(first.bytes), first.ended);
        !started) {
      w.WriteHeader(500);
      base::Logf("CGI error: %s", started.error().Text().c_str());
      process->Kill();
      (void)process->Wait();
      return;
    }
  }

  // Output goes to the client as soon as the script pauses (at once, once the head is out); the
  // client is watched all along, so a quiet script is stopped as soon as its client has gone.
  ScriptOutput output(w);
  auto waited = process->Wait({
      .cancel = r.cancel,
      .onOutput = [&](base::Stream, std::string_view bytes) { return output.Feed(bytes); },
      .outputInterval = std::chrono::milliseconds(0),
      .outputBatch = kCopyChunk,
      .onCaughtUp = [&] { return output.CaughtUp(); },
  });
  if (!waited) {
    base::Logf("cgi: %s", waited.error().Text().c_str());
  } else if (waited->interrupt == base::Interrupt::kCancelled && output.readingHead()) {
    // The client went away before the header block was complete: nobody is left to answer.
    copier.Stop();
    return;
  }
  output.End();
  copier.Stop();
}

}  // namespace http
