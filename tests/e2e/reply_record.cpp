#include "reply_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "base/fd.h"
#include "base/json_writer.h"

namespace e2e {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The value of header `name` in a request head, trimmed; empty when absent.
std::string headerOf(std::string_view head, std::string_view name) {
  for (size_t at = head.find('\n'); at != std::string_view::npos;) {
    size_t end = head.find('\n', at + 1);
    std::string_view line = head.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
    at = end;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !equalFold(line.substr(0, colon), name)) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
      value.remove_suffix(1);
    }
    return std::string(value);
  }
  return "";
}

// The folder of the records; empty when replies are not recorded.
const std::string& recordsDir() {
  static const std::string dir = [] {
    const char* value = std::getenv("QV_CONTRACT_RECORDS");
    return std::string(value != nullptr ? value : "");
  }();
  return dir;
}

// The file of this process's records: opened at the first reply, kept open until exit.
int recordFile() {
  static std::once_flag once;
  static base::UniqueFd file;
  std::call_once(once, [] {
    const std::string& dir = recordsDir();
    if (dir.empty()) return;
    ::mkdir(dir.c_str(), 0755);  // normally there already
    std::string path = dir + "/e2e-" + std::to_string(::getpid()) + ".jsonl";
    file = base::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!file) ADD_FAILURE() << "cannot open the reply records " << path;
  });
  return file.get();
}

std::mutex portsMu;
std::set<int> recordedPorts;  // guarded by portsMu

}  // namespace

void RecordRepliesFrom(int port) {
  std::lock_guard lock(portsMu);
  recordedPorts.insert(port);
}

bool RecordsRepliesFrom(int port) {
  if (recordsDir().empty()) return false;
  std::lock_guard lock(portsMu);
  return recordedPorts.contains(port);
}

void SentRequests::Sent(std::string_view bytes) {
  // A large body is skipped without being copied.
  if (pending_.empty() && bodyLeft_ > 0) {
    size_t n = std::min(bodyLeft_, bytes.size());
    bytes.remove_prefix(n);
    bodyLeft_ -= n;
  }
  pending_.append(bytes);
  for (;;) {
    if (bodyLeft_ > 0) {
      size_t n = std::min(bodyLeft_, pending_.size());
      pending_.erase(0, n);
      bodyLeft_ -= n;
      if (bodyLeft_ > 0) return;
    }
    if (chunkedBody_) {
      // The last chunk: "0", an empty line (trailer fields are not sent by these tests).
      constexpr std::string_view kLast = "0\r\n\r\n";
      size_t end = pending_.starts_with(kLast) ? 0 : pending_.find("\r\n0\r\n\r\n");
      if (end == std::string::npos) return;
      pending_.erase(0, end + (end == 0 ? kLast.size() : kLast.size() + 2));
      chunkedBody_ = false;
    }
    size_t end = pending_.find("\r\n\r\n");
    size_t separator = 4;
    if (size_t bare = pending_.find("\n\n"); bare < end) {
      end = bare;
      separator = 2;
    }
    if (end == std::string::npos) return;
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + separator);
    std::string_view line = std::string_view(head).substr(0, head.find_first_of("\r\n"));
    SentRequest request;
    size_t space = line.find(' ');
    request.method = std::string(line.substr(0, space));
    if (space != std::string_view::npos) {
      std::string_view rest = line.substr(space + 1);
      request.target = std::string(rest.substr(0, rest.find(' ')));
    }
    unanswered_.push_back(std::move(request));
    if (equalFold(headerOf(head, "Transfer-Encoding"), "chunked")) {
      chunkedBody_ = true;
    } else if (std::string length = headerOf(head, "Content-Length"); !length.empty()) {
      bodyLeft_ = std::strtoull(length.c_str(), nullptr, 10);
    }
  }
}

std::optional<SentRequest> SentRequests::Answered() {
  if (unanswered_.empty()) return std::nullopt;
  SentRequest request = std::move(unanswered_.front());
  unanswered_.pop_front();
  return request;
}

void RecordReply(const std::optional<SentRequest>& request, int status,
                 const std::vector<std::pair<std::string, std::string>>& headers,
                 std::string_view body, bool headRequest) {
  int file = recordFile();
  if (file < 0) return;
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string source = "e2e";
  if (test != nullptr) source += std::string(" ") + test->test_suite_name() + "." + test->name();
  // Header fields by their lower-case name, in name order.
  std::map<std::string, std::string> fields;
  for (const auto& [name, value] : headers) {
    std::string key = name;
    std::ranges::transform(key, key.begin(), [](unsigned char c) { return std::tolower(c); });
    auto [at, added] = fields.try_emplace(key, value);
    if (!added) at->second += (key == "set-cookie" ? "\n" : ", ") + value;
  }
  std::string contentType = fields.contains("content-type") ? fields["content-type"] : "";
  base::json::Writer j;
  j.BeginObject().Key("source").String(source);
  if (request) j.Key("method").String(request->method).Key("target").String(request->target);
  j.Key("status").Int(status).Key("contentType").String(contentType);
  j.Key("headers").BeginObject();
  for (const auto& [name, value] : fields) j.Key(name).String(value);
  j.EndObject();
  std::string_view type = std::string_view(contentType).substr(0, contentType.find(';'));
  if (equalFold(type, "application/json") || equalFold(type, "application/x-ndjson")) {
    j.Key("body").String(body);
  } else {
    j.Key("bodyLength").Int(static_cast<int64_t>(body.size()));
  }
  if (headRequest) j.Key("head").Bool(true);
  j.EndObject();
  std::string line = j.str() + "\n";
  // One write per record: the records of one process never interleave.
  if (::write(file, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ADD_FAILURE() << "cannot write the reply records";
  }
}

}  // namespace e2e
