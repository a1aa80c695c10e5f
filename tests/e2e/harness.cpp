#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/text.h"

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

}  // namespace

// ---- files ---------------------------------------------------------------------------------

void WriteScript(const std::string& path, std::string_view body) {
  WriteFile(path, "#!/bin/sh\n" + std::string(body), 0755);
}

void MakeAppFolder(const std::string& dir) {
  WriteFile(dir + "/index.html", kIndexHtml);
  WriteFile(dir + "/js/app.js", "console.log('quovenk test');\n");
  std::error_code ec;
  fs::create_directories(dir + "/cgi-bin", ec);
}

std::vector<std::string> LogMessages(std::string_view text) {
  static const std::regex kPrefix("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  std::vector<std::string> messages;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string line(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::smatch m;
    if (std::regex_search(line, m, kPrefix)) {
      messages.push_back(line.substr(m.length(0)));
    } else {
      messages.push_back("no log prefix: " + line);
    }
  }
  return messages;
}

// ---- the program ---------------------------------------------------------------------------

Process::Process(ProcessOptions options) : combined_(options.combineOutput) {
  // Everything the child needs is built before the spawn.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : options.env) {
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(name + "="); });
    if (value) env.push_back(name + "=" + *value);
  }
  std::vector<std::string> args = {options.binary};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2], in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdinText) {
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return;
    }
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, options.combineOutput ? out[1] : err[1],
                                   STDERR_FILENO);
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }
  int rc =
      ::posix_spawn(&pid_, options.binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (in[0] >= 0) ::close(in[0]);
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << options.binary << ": " << strerror(rc);
    pid_ = -1;
    ::close(out[0]);
    ::close(err[0]);
    if (in[1] >= 0) ::close(in[1]);
    return;
  }
  if (options.stdinText) {
    // The text is written whole before the program reads, so that a single read of the
    // program sees all of it, as with input typed ahead or piped in.
    const std::string& text = *options.stdinText;
    EXPECT_LT(text.size(), 65536u) << "standard input text must fit in the pipe";
    if (!text.empty()) {
      EXPECT_EQ(::write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    ::close(in[1]);
  }
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  reader_ = std::thread([this] { readOutput(); });
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    if (!reap(kExitLimit)) ADD_FAILURE() << "process " << pid_ << " did not end after SIGKILL";
  }
  {
    std::lock_guard lock(mu_);
    stopReading_ = true;
  }
  if (reader_.joinable()) reader_.join();
}

void Process::readOutput() {
  pollfd fds[2] = {{stdoutFd_, POLLIN, 0}, {stderrFd_, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    {
      std::lock_guard lock(mu_);
      if (stopReading_) break;
    }
    // A short timeout, so that a pipe held open by a process the program left behind does
    // not keep the destructor waiting.
    if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? stdout_ : stderr_).append(buf, static_cast<size_t>(n));
      }
      changed_.notify_all();
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  std::lock_guard lock(mu_);
  outputDone_ = true;
  changed_.notify_all();
}

bool Process::waitOutput(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return ready() || outputDone_; }) && ready();
}

std::optional<Banner> Process::WaitForBanner() {
  static const std::regex kBanner(
      "\nquovenkHost 0\\.1\\.0 is running \\(localhost only\\):\n"
      "  \xE2\x86\x92 (http://127\\.0\\.0\\.1:([0-9]+)/\\?qv=([^\n]*))\n\n");
  std::smatch m;
  bool found = waitOutput([&] { return std::regex_search(stdout_, m, kBanner); }, kStartLimit);
  if (!found) {
    ADD_FAILURE() << "no banner; stdout:\n" << Stdout() << "\nstderr:\n" << Stderr();
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  std::regex_search(stdout_, m, kBanner);
  Banner banner{.url = m[1], .port = std::stoi(m[2]), .token = m[3]};
  RecordRepliesFrom(banner.port);
  return banner;
}

bool Process::WaitForStderr(std::string_view needle, std::chrono::milliseconds limit) {
  return waitOutput(
      [&] { return (combined_ ? stdout_ : stderr_).find(needle) != std::string::npos; }, limit);
}

bool Process::reap(std::chrono::milliseconds limit) {
  if (status_) return true;
  if (pid_ <= 0) return false;
  return WaitFor(
      [&] {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r != pid_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit);
}

std::optional<int> Process::WaitExit(std::chrono::milliseconds limit) {
  if (!reap(limit)) return std::nullopt;
  // Output written just before the end is still in the pipes; collect it.
  waitOutput([] { return false; }, kExitLimit);
  return status_;
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return stdout_;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

std::vector<pid_t> Process::Children() const {
  std::vector<pid_t> children;
  std::string taskDir = "/proc/" + std::to_string(pid_) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(taskDir, ec)) {
    std::istringstream list(ReadFile(task.path().string() + "/children").value_or(""));
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

// ---- HTTP ----------------------------------------------------------------------------------

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

std::string BuildRequest(std::string_view method, std::string_view target, int port,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  bool framed = false;
  for (const auto& [name, value] : headers) {
    req += name + ": " + value + "\r\n";
    framed = framed || base::EqualFold(name, "Content-Length") ||
             base::EqualFold(name, "Transfer-Encoding");
  }
  if (!body.empty() && !framed) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  return req;
}

Connection::Connection(int port) : recorded_(RecordsRepliesFrom(port)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    ADD_FAILURE() << "socket: " << strerror(errno);
    return;
  }
  timeval tv{.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kIoLimit).count()};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect 127.0.0.1:" << port << ": " << strerror(errno);
    ::close(fd_);
    fd_ = -1;
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::Send(std::string_view bytes) {
  if (recorded_) sent_.Sent(bytes);
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Connection::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

bool Connection::fill() {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

std::optional<Response> Connection::ReadResponse(bool headRequest) {
  std::optional<Response> resp = readResponse(headRequest);
  // An interim reply (100 Continue) leaves its request waiting for the final one.
  if (recorded_ && resp && resp->status / 100 != 1) {
    RecordReply(sent_.Answered(), resp->status, resp->headers, resp->body, headRequest);
  }
  return resp;
}

std::optional<Response> Connection::ReadHead() {
  if (fd_ < 0) return std::nullopt;
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);

  Response resp;
  std::istringstream lines(head);
  std::getline(lines, resp.statusLine);
  if (!resp.statusLine.empty() && resp.statusLine.back() == '\r') resp.statusLine.pop_back();
  if (resp.statusLine.size() < 12) return std::nullopt;
  resp.status = std::atoi(resp.statusLine.c_str() + 9);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    resp.headers.emplace_back(line.substr(0, colon), value);
  }
  return resp;
}

std::optional<bool> Connection::readChunk(std::string& body) {
  size_t eol;
  while ((eol = buffer_.find("\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
  buffer_.erase(0, eol + 2);
  if (size == 0) {
    // Trailer fields, up to the empty line.
    while ((eol = buffer_.find("\r\n")) != 0) {
      if (eol == std::string::npos) {
        if (!fill()) return std::nullopt;
        continue;
      }
      buffer_.erase(0, eol + 2);
    }
    buffer_.erase(0, 2);
    return false;
  }
  while (buffer_.size() < size + 2) {
    if (!fill()) return std::nullopt;
  }
  body += buffer_.substr(0, size);
  buffer_.erase(0, size + 2);
  return true;
}

std::optional<std::string> Connection::ReadLine() {
  size_t eol;
  while ((eol = lines_.find('\n')) == std::string::npos) {
    auto more = readChunk(lines_);
    if (!more || !*more) return std::nullopt;
  }
  std::string line = lines_.substr(0, eol);
  lines_.erase(0, eol + 1);
  return line;
}

std::optional<Response> Connection::readResponse(bool headRequest) {
  auto head = ReadHead();
  if (!head) return std::nullopt;
  Response& resp = *head;
  if (headRequest || resp.status / 100 == 1 || resp.status == 204 || resp.status == 304) {
    return resp;
  }
  std::string te = resp.Header("Transfer-Encoding").value_or("");
  if (base::EqualFold(te, "chunked")) {
    for (;;) {
      auto more = readChunk(resp.body);
      if (!more) return std::nullopt;
      if (!*more) return resp;
    }
  }
  if (auto length = resp.Header("Content-Length")) {
    size_t n = std::stoul(*length);
    while (buffer_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    resp.body = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return resp;
  }
  while (fill()) {
  }
  resp.body = std::move(buffer_);
  buffer_.clear();
  return resp;
}

std::optional<std::string> Connection::ReadUntil(std::string_view needle) {
  if (fd_ < 0) return std::nullopt;
  while (buffer_.find(needle) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  return buffer_;
}

bool Connection::WaitClosed() {
  buffer_.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) continue;
    // End of file, or a reset: the server has closed. A timeout is not a close.
    return n == 0 || errno == ECONNRESET;
  }
}

std::optional<Response> RoundTrip(int port, std::string_view request, bool headRequest) {
  Connection c(port);
  if (!c.ok() || !c.Send(request)) return std::nullopt;
  return c.ReadResponse(headRequest);
}

}  // namespace e2e
