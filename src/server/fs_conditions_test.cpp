// Conditional writes: If-Match and If-None-Match on /api/fs/upload, ifMatch and ifNoneMatch on
// /api/fs/write.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/etag.h"
#include "server/fs_upload.h"
#include "server/fs_write.h"
#include "test_support/fake_http.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_for.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using http::testing::FakeRequest;
using http::testing::RecordingWriter;
using test_support::ReadFile;
using test_support::TempDir;

// A body that counts what is read of it.
class CountingSource : public http::BodySource {
 public:
  explicit CountingSource(std::string data) : data_(std::move(data)) {}
  std::expected<size_t, std::string> Read(std::span<char> buf) override {
    ++reads_;
    size_t n = std::min(buf.size(), data_.size() - at_);
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }
  int reads() const { return reads_; }

 private:
  std::string data_;
  size_t at_ = 0;
  int reads_ = 0;
};

struct Outcome {
  int status;
  std::string body;
  int bodyReads;
};

Outcome viaHeaders(const std::string& path, const std::string& ifMatch,
                   const std::string& ifNoneMatch, bool append) {
  CountingSource source("new");
  FakeRequest req("POST", "/api/fs/upload?path=" + path + (append ? "&append=true" : ""));
  req.request.body = http::Body(&source, nullptr);
  if (!ifMatch.empty()) req.request.headers.Add("If-Match", ifMatch);
  if (!ifNoneMatch.empty()) req.request.headers.Add("If-None-Match", ifNoneMatch);
  RecordingWriter w;
  FSUploadEndpoint()(w, req.request);
  return {w.code(), w.body(), source.reads()};
}

// A JSON string literal of `s` (tags hold quotes).
std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Outcome viaMembers(const std::string& path, const std::string& ifMatch,
                   const std::string& ifNoneMatch, bool append) {
  std::string body = "{\"path\":" + jsonString(path) + ",\"content\":\"new\"";
  if (append) body += ",\"append\":true";
  if (!ifMatch.empty()) body += ",\"ifMatch\":" + jsonString(ifMatch);
  if (!ifNoneMatch.empty()) body += ",\"ifNoneMatch\":" + jsonString(ifNoneMatch);
  FakeRequest req("POST", "/api/fs/write", body + "}");
  RecordingWriter w;
  FSWriteEndpoint()(w, req.request);
  return {w.code(), w.body(), -1};
}

TEST(FSConditionsTest, ConditionsThroughHeadersAndMembers) {
  // "TAG" stands for the file's current tag, "STALE" for the tag it had before a rewrite of
  // the same size.
  struct Case {
    const char* label;
    bool exists;
    const char* ifMatch;
    const char* ifNoneMatch;
    int status;
    const char* error;      // after "precondition failed: <path> "; "" on success
    bool listOnly = false;  // a list of tags, which only the header takes
  };
  const Case kCases[] = {
      {"current tag", true, "TAG", "", 200, ""},
      {"one of several", true, "\"x\", TAG", "", 200, "", /*listOnly=*/true},
      {"star on a file", true, "*", "", 200, ""},
      {"stale tag", true, "STALE", "", 412, "changed"},
      {"weak tag", true, "W/TAG", "", 412, "changed"},
      {"file gone", false, "STALE", "", 412, "not found"},
      {"star, file gone", false, "*", "", 412, "not found"},
      {"none-match on a file", true, "", "*", 412, "exists"},
      {"none-match, no file", false, "", "*", 200, ""},
  };
  using Call = Outcome (*)(const std::string&, const std::string&, const std::string&, bool);
  struct Route {
    const char* name;
    Call call;
  };
  const Route kRoutes[] = {{"upload", viaHeaders}, {"write", viaMembers}};
  for (const Route& route : kRoutes) {
    for (bool append : {false, true}) {
      for (const Case& c : kCases) {
        if (c.listOnly && route.call == viaMembers) continue;
        TempDir d;
        std::string path = d.path() + "/f.txt";
        std::string stale;
        if (c.exists || std::string(c.ifMatch) == "STALE") {
          d.Write("f.txt", "old");
          stale = base::PathETag(path).value();
          // A rewrite of the same size, so only the tag tells the versions apart; repeated
          // until the file system's clock has moved on, since two writes within one of its
          // ticks leave the same times.
          ASSERT_TRUE(test_support::WaitFor([&] {
            std::ofstream(path, std::ios::binary | std::ios::trunc) << "OLD";
            return base::PathETag(path) != stale;
          }));
          if (!c.exists) fs::remove(path);
        }
        std::string tag = base::PathETag(path).value_or("\"none\"");
        auto expand = [&](std::string v) {
          if (size_t at = v.find("STALE"); at != std::string::npos) v.replace(at, 5, stale);
          if (size_t at = v.find("TAG"); at != std::string::npos) v.replace(at, 3, tag);
          return v;
        };
        std::string label = std::string(route.name) + (append ? " append " : " ") + c.label;
        std::optional<std::string> before = ReadFile(path);
        Outcome out = route.call(path, expand(c.ifMatch), c.ifNoneMatch, append);
        EXPECT_EQ(out.status, c.status) << label << ": " << out.body;
        if (c.status == 412) {
          EXPECT_EQ(out.body, "{\"error\":\"precondition failed: " + path + " " + c.error + "\"}\n")
              << label;
          EXPECT_EQ(ReadFile(path), before) << label;
          // Refused before a byte of the body was asked for.
          if (out.bodyReads >= 0) {
            EXPECT_EQ(out.bodyReads, 0) << label;
          }
        } else {
          EXPECT_EQ(ReadFile(path), append && before ? *before + "new" : "new") << label;
          // The version written, for the next conditional write to name.
          std::optional<std::string> now = base::PathETag(path);
          ASSERT_TRUE(now) << label;
          EXPECT_NE(out.body.find(",\"etag\":" + jsonString(*now) + ","), std::string::npos)
              << label << ": " << out.body;
        }
        // Nothing left beside the file.
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(d.path())) ++entries;
        EXPECT_EQ(entries, ReadFile(path) ? 1u : 0u) << label;
      }
    }
  }
}

TEST(FSConditionsTest, IfNoneMatchTakesOnlyStar) {
  TempDir d;
  std::string path = d.path() + "/f";
  Outcome up = viaHeaders(path, "", "\"abc\"", false);
  EXPECT_EQ(up.status, 400);
  EXPECT_EQ(up.body, "{\"error\":\"If-None-Match must be \\\"*\\\"\"}\n");
  Outcome wr = viaMembers(path, "", "x", false);
  EXPECT_EQ(wr.status, 400);
  EXPECT_EQ(wr.body, "{\"error\":\"ifNoneMatch must be \\\"*\\\"\"}\n");
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace server
