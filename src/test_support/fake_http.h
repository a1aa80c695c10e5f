#pragma once

// In-memory requests and a recording response writer, so that handlers can be tested
// without a socket.

#include <memory>
#include <string>

#include "http/request.h"
#include "http/response_writer.h"

namespace http::testing {

// A body source that hands out a fixed string.
class StringSource : public BodySource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  std::expected<size_t, std::string> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t offset_ = 0;
};

// A request for `method` and `target` ("/api/fs/list?path=%2Ftmp") with `body`. The path and
// query are split and decoded as the server does. The source lives as long as the request.
struct FakeRequest {
  FakeRequest(std::string method, std::string target, std::string body = "");
  std::unique_ptr<StringSource> source;
  Request request;
  bool tooLarge = false;  // set when a body limit tripped
};

// Records everything a handler writes.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view bytes) override;
  bool WriteFile(int fd, int64_t offset, int64_t length) override;
  bool Flush() override { return true; }
  bool headerSent() const override { return status_ != 0; }
  int status() const override { return status_; }

  // The status a client would see (200 when the handler wrote nothing).
  int code() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }
  // The headers as they were when the status was sent (or now, if it was not sent).
  const Headers& sentHeaders() const { return status_ ? sent_ : headers_; }

 private:
  Headers headers_;
  Headers sent_;
  int status_ = 0;
  std::string body_;
};

}  // namespace http::testing
