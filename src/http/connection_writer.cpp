#include "http/connection_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "http/date.h"
#include "http/sniff.h"
#include "http/socket_io.h"
#include "http/status_text.h"

namespace http {
namespace {

constexpr size_t kBufferedBody = 64 * 1024;  // reply bytes held back to learn the length
constexpr size_t kSmallFile = 16 * 1024;     // files up to this size are copied, not sendfile'd
// What a captured reply may hold: the event loop only takes small files, and one that grew
// between the look and the reply fails instead of filling memory.
constexpr size_t kCaptureLimit = 1024 * 1024;

// The Date header's value, made once a second per thread.
const std::string& currentDate() {
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now != last) {
    last = now;
    text = HttpDate(now);
  }
  return text;
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// The value of the Content-Length fields a handler set, when there is one and it is a plain
// number; -1 otherwise.
int64_t plainLength(const Headers& headers) {
  std::string_view text;
  int count = 0;
  for (const auto& [name, value] : headers.fields()) {
    if (base::EqualFoldAscii(name, "Content-Length")) {
      text = value;
      ++count;
    }
  }
  if (count != 1 || text.empty() || text.size() >= 19) return -1;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

void ConnectionWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) {
    base::Logf("http: invalid WriteHeader code %d", status);
    status = 500;
  }
  if (status == 101) {
    // The connection never changes protocol here: a client told it had would wait forever.
    base::Log("http: invalid WriteHeader code 101: no protocol switch is possible");
    status = 500;
  }
  if (status < 200) {
    // An informational reply goes out at once (never to an HTTP/1.0 client, which does not
    // know them); the final status is still to come.
    if (versionMinor_ == 0) return;
    std::string line = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n\r\n";
    if (!send(line)) fail();
    return;
  }
  status_ = status;
}

bool ConnectionWriter::Write(std::string_view bytes) {
  if (status_ == 0) WriteHeader(200);
  if (!bodyAllowed(status_) || failed_) return !failed_;
  if (!committed_) {
    pending_.append(bytes);
    if (pending_.size() > kBufferedBody) return commit(/*final=*/false);
    return true;
  }
  return writeBody(bytes);
}

bool ConnectionWriter::WriteFile(int fd, int64_t offset, int64_t length) {
  if (status_ == 0) WriteHeader(200);
  if (!bodyAllowed(status_) || failed_) return !failed_;
  if (length > 0 && length <= static_cast<int64_t>(kSmallFile) && !head_) {
    // A small file costs less copied behind the headers than sent with its own syscall; before
    // the head is sent it is read straight into the held-back body.
    if (!committed_) {
      size_t at = pending_.size();
      pending_.resize(at + static_cast<size_t>(length));
      ssize_t n = ::pread(fd, pending_.data() + at, static_cast<size_t>(length), offset);
      if (n == length) return pending_.size() <= kBufferedBody || commit(/*final=*/false);
      pending_.resize(at);
    } else {
      std::string bytes(static_cast<size_t>(length), '\0');
      ssize_t n = ::pread(fd, bytes.data(), bytes.size(), offset);
      if (n == length) return Write(bytes);
    }
  }
  if (!committed_ && !commit(/*final=*/false)) return false;
  if (head_ || length <= 0) return true;
  return sendFileBody(fd, offset, length);
}

bool ConnectionWriter::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (!committed_) return commit(/*final=*/false);
  return !failed_;
}

bool ConnectionWriter::Finish() {
  if (status_ == 0) WriteHeader(200);
  if (!committed_) commit(/*final=*/true);
  if (chunked_ && !failed_ && !head_) {
    if (!send("0\r\n\r\n")) fail();
  }
  // A body shorter or longer than declared leaves the client out of step: close.
  if (!head_ && declared_ >= 0 && (written_ != declared_ || overlong_)) keepAlive_ = false;
  return !failed_ && keepAlive_ && !closeDelimited_;
}

bool ConnectionWriter::send(std::string_view bytes) {
  if (capture_ == nullptr) return SendAll(fd_, bytes);
  if (capture_->size() + bytes.size() > kCaptureLimit) return false;
  capture_->append(bytes);
  return true;
}

bool ConnectionWriter::sendOwned(std::string&& bytes) {
  // The first bytes of a captured reply become the capture without a copy.
  if (capture_ != nullptr && capture_->empty() && bytes.size() <= kCaptureLimit) {
    *capture_ = std::move(bytes);
    return true;
  }
  return send(bytes);
}

bool ConnectionWriter::sendFile(int fd, int64_t offset, int64_t length) {
  if (capture_ == nullptr) return SendFileAll(fd_, fd, offset, length);
  if (capture_->size() + static_cast<uint64_t>(length) > kCaptureLimit) return false;
  size_t at = capture_->size();
  capture_->resize(at + static_cast<size_t>(length));
  while (length > 0) {
    ssize_t n = ::pread(fd, capture_->data() + at, static_cast<size_t>(length), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // the file shrank under us, or cannot be read
      capture_->resize(at);
      return false;
    }
    at += static_cast<size_t>(n);
    offset += n;
    length -= n;
  }
  return true;
}

bool ConnectionWriter::fail() {
  failed_ = true;
  return false;
}

int64_t ConnectionWriter::allowed(int64_t length) {
  if (declared_ < 0) return length;
  int64_t left = declared_ - written_;
  if (length > left) overlong_ = true;
  return std::min(length, left);
}

bool ConnectionWriter::writeBody(std::string_view bytes) {
  if (head_ || bytes.empty()) return !failed_;
  size_t n = static_cast<size_t>(allowed(static_cast<int64_t>(bytes.size())));
  bool whole = n == bytes.size();
  bytes = bytes.substr(0, n);
  written_ += static_cast<int64_t>(n);
  if (bytes.empty()) return false;
  if (!whole) {
    send(bytes) || fail();
    return false;
  }
  if (chunked_) {
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    std::string chunk = size;
    chunk.append(bytes);
    chunk += "\r\n";
    return send(chunk) || fail();
  }
  return send(bytes) || fail();
}

bool ConnectionWriter::sendFileBody(int fd, int64_t offset, int64_t length) {
  int64_t n = allowed(length);
  written_ += n;
  if (n < length) {
    if (n > 0) sendFile(fd, offset, n) || fail();
    return false;
  }
  if (chunked_) {
    char size[32];
    snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(length));
    if (!send(size)) return fail();
  }
  if (!sendFile(fd, offset, length)) return fail();
  if (chunked_ && !send("\r\n")) return fail();
  return true;
}

bool ConnectionWriter::commit(bool final) {
  committed_ = true;
  bool hasBody = bodyAllowed(status_);
  sniffContentType();
  settleFraming(final);
  settleConnectionHeaders();
  if (!head_ && hasBody) {
    pending_.resize(static_cast<size_t>(allowed(static_cast<int64_t>(pending_.size()))));
    written_ += static_cast<int64_t>(pending_.size());
  }
  if (!hasBody || head_) {
    pending_ = std::string();
    return sendOwned(headBlock(0)) || fail();
  }
  // The head and what the body has so far leave in one write.
  std::string out = headBlock(pending_.size() + 32);
  if (chunked_ && !pending_.empty()) {
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", pending_.size());
    out += size;
    out += pending_;
    out += "\r\n";
  } else {
    out += pending_;
  }
  // Its memory goes too: a large first write must not stay held for the rest of the reply.
  pending_ = std::string();
  return sendOwned(std::move(out)) || fail();
}

void ConnectionWriter::sniffContentType() {
  if (bodyAllowed(status_) && !headers_.Has("Content-Type") && !pending_.empty() &&
      !headers_.Has("Transfer-Encoding")) {
    headers_.Set("Content-Type", SniffContentType(std::string_view(pending_).substr(0, 512)));
  }
}

void ConnectionWriter::settleFraming(bool final) {
  bool hasBody = bodyAllowed(status_);
  // A handler's Transfer-Encoding is dropped, and a Content-Length that is not one plain number
  // is too.
  headers_.Del("Transfer-Encoding");
  if (headers_.Has("Content-Length")) {
    int64_t value = plainLength(headers_);
    if (value >= 0 && hasBody) {
      declared_ = value;
    } else {
      headers_.Del("Content-Length");
    }
  }
  if (!hasBody || headers_.Has("Content-Length")) return;
  if (final) {
    if (!(head_ && pending_.empty()))
      headers_.Set("Content-Length", std::to_string(pending_.size()));
  } else if (versionMinor_ >= 1) {
    chunked_ = true;
    headers_.Set("Transfer-Encoding", "chunked");
  } else {
    closeDelimited_ = true;
    keepAlive_ = false;
  }
}

void ConnectionWriter::settleConnectionHeaders() {
  if (headers_.Get("Connection") == "close") keepAlive_ = false;
  if (!headers_.Has("Date")) headers_.Add("Date", currentDate());
  if (!keepAlive_) {
    headers_.Set("Connection", "close");
  } else if (versionMinor_ == 0) {
    headers_.Set("Connection", "keep-alive");
  }
}

std::string ConnectionWriter::headBlock(size_t bodyBytes) const {
  const std::string_view reason = StatusText(status_);
  size_t size = 13 + reason.size() + 2 + 2;
  for (const auto& [name, value] : headers_.fields()) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size + bodyBytes);
  // Written through a cursor into the string sized once: the head is a few dozen short pieces.
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    auto put = [&p](std::string_view piece) {
      std::memcpy(p, piece.data(), piece.size());
      p += piece.size();
    };
    put("HTTP/1.1 ");
    *p++ = static_cast<char>('0' + status_ / 100);
    *p++ = static_cast<char>('0' + status_ / 10 % 10);
    *p++ = static_cast<char>('0' + status_ % 10);
    *p++ = ' ';
    put(reason);
    put("\r\n");
    for (const auto& [name, value] : headers_.fields()) {
      put(name);
      put(": ");
      char* at = p;
      put(value);
      // A header value never carries a line break onto the wire.
      if (std::memchr(at, '\r', value.size()) != nullptr ||
          std::memchr(at, '\n', value.size()) != nullptr) {
        std::replace_if(
            at, p, [](char c) { return c == '\r' || c == '\n'; }, ' ');
      }
      put("\r\n");
    }
    put("\r\n");
    return size;
  });
  return out;
}

void SendRefusal(int fd, int status, std::string_view text) {
  std::string body = std::to_string(status) + " " + std::string(text);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  SendAll(fd, out);
}

}  // namespace http
