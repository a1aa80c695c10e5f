#include "test_support/fake_http.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace http::testing {

std::expected<size_t, std::string> StringSource::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - offset_);
  std::memcpy(buf.data(), data_.data() + offset_, n);
  offset_ += n;
  return n;
}

FakeRequest::FakeRequest(std::string method, std::string target, std::string body) {
  request.method = std::move(method);
  request.target = target;
  size_t q = target.find('?');
  request.rawPath = target.substr(0, q);
  if (q != std::string::npos) request.rawQuery = target.substr(q + 1);
  request.path = Unescape(request.rawPath, false).value_or(request.rawPath);
  request.host = "127.0.0.1:8080";
  request.remoteAddr = "127.0.0.1:40000";
  request.contentLength = static_cast<int64_t>(body.size());
  source = std::make_unique<StringSource>(std::move(body));
  request.body = Body(source.get(), [this] { tooLarge = true; });
}

void RecordingWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_ = headers_;
}

bool RecordingWriter::Write(std::string_view bytes) {
  if (status_ == 0) WriteHeader(200);
  body_.append(bytes);
  return true;
}

bool RecordingWriter::WriteFile(int fd, int64_t offset, int64_t length) {
  if (status_ == 0) WriteHeader(200);
  std::string buf(static_cast<size_t>(length), '\0');
  ssize_t n = pread(fd, buf.data(), buf.size(), offset);
  if (n != length) return false;
  body_ += buf;
  return true;
}

}  // namespace http::testing
