#include "http/file_responder.h"
#include "http/date.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/etag.h"
#include "base/fd.h"
#include "test_support/fake_http.h"
#include "test_support/temp_dir.h"

namespace http {
namespace {

using testing::FakeRequest;
using testing::RecordingWriter;

constexpr int64_t kModTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// A file with `content` in a fresh temporary folder that goes away with it.
class TempFile {
 public:
  TempFile(const std::string& content, const std::string& name = "data.bin")
      : fd_(open(dir_.Write(name, content).c_str(), O_RDONLY | O_CLOEXEC)) {}
  int fd() const { return fd_.get(); }

 private:
  test_support::TempDir dir_;
  base::UniqueFd fd_;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Serves `content` as application/octet-stream (unless `type` is empty) for one request.
RecordingWriter serve(const std::string& content, const HeaderList& headers,
                      const std::string& method = "GET",
                      const std::string& type = "application/octet-stream") {
  TempFile file(content);
  FakeRequest req(method, "/f");
  for (const auto& [name, value] : headers) req.request.headers.Add(name, value);
  RecordingWriter w;
  if (!type.empty()) w.header().Set("Content-Type", type);
  ServeContent(w, req.request, "data.bin", kModTime, file.fd());
  return w;
}

TEST(FileResponderTest, Ranges) {
  struct RangeCase {
    const char* range;
    int status;
    const char* contentRange;  // "" when absent
    const char* body;          // nullptr: not checked (a plain-text message)
  };
  constexpr RangeCase kCases[] = {
      {"bytes=0-3", 206, "bytes 0-3/10", "0123"},
      {"bytes=5-", 206, "bytes 5-9/10", "56789"},
      {"bytes=8-100", 206, "bytes 8-9/10", "89"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=-20", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=9-9", 206, "bytes 9-9/10", "9"},
      {"BYTES = 2-3", 416, "", nullptr},
      {"Bytes=2-3", 206, "bytes 2-3/10", "23"},
      {"bytes= 1-2 ,", 206, "bytes 1-2/10", "12"},
      {"bytes=20-,0-1", 206, "bytes 0-1/10", "01"},
      {"bytes=20-", 416, "bytes */10", nullptr},
      {"bytes=10-10", 416, "bytes */10", nullptr},
      {"bytes=-0", 416, "bytes */10", nullptr},
      {"bytes=0-5,3-9", 200, "", "0123456789"},  // more than the file holds
      {"bytes=3-2", 416, "", nullptr},
      {"bytes=abc", 416, "", nullptr},
      {"bytes=1", 416, "", nullptr},
      {"bytes=", 416, "", nullptr},
      {"bytes=--1", 416, "", nullptr},
      {"items=0-1", 416, "", nullptr},
  };
  for (const auto& c : kCases) {
    RecordingWriter w = serve("0123456789", {{"Range", c.range}});
    const Headers& h = w.sentHeaders();
    EXPECT_EQ(w.code(), c.status) << c.range;
    EXPECT_EQ(h.Get("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(h.Get("Last-Modified"), HttpDate(kModTime)) << c.range;
    if (c.body) {
      EXPECT_EQ(w.body(), c.body) << c.range;
      EXPECT_EQ(h.Get("Content-Length"), std::to_string(w.body().size())) << c.range;
      EXPECT_EQ(h.Get("Accept-Ranges"), "bytes") << c.range;
      EXPECT_EQ(h.Get("Content-Type"), "application/octet-stream") << c.range;
    } else {
      EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8") << c.range;
      EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff") << c.range;
      EXPECT_FALSE(w.body().empty()) << c.range;
    }
  }
}

TEST(FileResponderTest, SeveralRangesMakeOneMultipartBody) {
  RecordingWriter w = serve("0123456789", {{"Range", "bytes=0-1, 5-6,-1"}});
  ASSERT_EQ(w.code(), 206);
  const Headers& h = w.sentHeaders();
  std::string_view type = h.Get("Content-Type");
  const std::string_view kPrefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(kPrefix)) << type;
  std::string boundary(type.substr(kPrefix.size()));
  EXPECT_GE(boundary.size(), 16u);
  std::string part = "Content-Type: application/octet-stream\r\n\r\n";
  std::string want = "--" + boundary + "\r\nContent-Range: bytes 0-1/10\r\n" + part + "01" +
                     "\r\n--" + boundary + "\r\nContent-Range: bytes 5-6/10\r\n" + part + "56" +
                     "\r\n--" + boundary + "\r\nContent-Range: bytes 9-9/10\r\n" + part + "9" +
                     "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(w.body(), want);
  EXPECT_EQ(h.Get("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(h.Get("Content-Range"), "");

  // A fresh boundary every time.
  RecordingWriter again = serve("0123456789", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_NE(again.sentHeaders().Get("Content-Type"), type);
}

// A Range header of many ranges, or of ranges that together ask for more than the file holds,
// is ignored: the whole file, once.
TEST(FileResponderTest, ManyRangesGetTheWholeFile) {
  const std::string content(1000, 'x');
  auto ranges = [](int count, const char* each) {
    std::string header = "bytes=";
    for (int i = 0; i < count; ++i) header += (i ? "," : "") + std::string(each);
    return header;
  };
  struct Case {
    std::string range;
    int status;
  };
  const Case kCases[] = {
      {ranges(100, "0-0"), 206},   {ranges(101, "0-0"), 200}, {ranges(16000, "0-0"), 200},
      {ranges(101, "5000-"), 200},  // too many even when none could be served
      {ranges(101, "x"), 200},      // or when they are malformed
      {ranges(3, "0-400"), 200},    // 1203 bytes of a 1000-byte file
      {ranges(2, "0-499"), 206},
  };
  for (const Case& c : kCases) {
    RecordingWriter w = serve(content, {{"Range", c.range}});
    EXPECT_EQ(w.code(), c.status) << c.range.substr(0, 40);
    if (c.status == 200) {
      EXPECT_EQ(w.body(), content) << c.range.substr(0, 40);
      EXPECT_EQ(w.sentHeaders().Get("Content-Range"), "");
    }
  }
}

TEST(FileResponderTest, EmptyFileIsSentWholeWhateverTheRange) {
  for (const char* range : {"", "bytes=0-3", "bytes=-5"}) {
    RecordingWriter w = serve("", {{"Range", range}});
    EXPECT_EQ(w.code(), 200) << range;
    EXPECT_EQ(w.body(), "") << range;
    EXPECT_EQ(w.sentHeaders().Get("Content-Length"), "0") << range;
  }
  EXPECT_EQ(serve("", {{"Range", "bytes=x"}}).code(), 416);
}

TEST(FileResponderTest, HeadSendsHeadersOnly) {
  RecordingWriter w = serve("0123456789", {}, "HEAD");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.sentHeaders().Get("Content-Length"), "10");
  RecordingWriter ranged = serve("0123456789", {{"Range", "bytes=0-3,6-7"}}, "HEAD");
  EXPECT_EQ(ranged.code(), 206);
  EXPECT_EQ(ranged.body(), "");
  EXPECT_NE(ranged.sentHeaders().Get("Content-Length"), "");
}

TEST(FileResponderTest, Preconditions) {
  const std::string at = HttpDate(kModTime);
  const std::string before = HttpDate(kModTime - 1);
  const std::string after = HttpDate(kModTime + 1);
  struct Case {
    const char* method;
    HeaderList headers;
    int status;
  };
  const Case kCases[] = {
      {"GET", {{"If-Modified-Since", at}}, 304},
      {"GET", {{"If-Modified-Since", after}}, 304},
      {"GET", {{"If-Modified-Since", before}}, 200},
      {"HEAD", {{"If-Modified-Since", at}}, 304},
      {"POST", {{"If-Modified-Since", at}}, 200},
      {"GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"GET", {{"If-Unmodified-Since", before}}, 412},
      {"POST", {{"If-Unmodified-Since", before}}, 412},
      {"GET", {{"If-Unmodified-Since", at}}, 200},
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"HEAD", {{"If-None-Match", "*"}}, 304},
      {"POST", {{"If-None-Match", "*"}}, 412},
      {"GET", {{"If-None-Match", "\"abc\", W/\"d\""}}, 200},
      {"GET", {{"If-None-Match", "\"a,b\", *"}}, 304},
      {"GET", {{"If-Match", "*"}}, 200},
      {"GET", {{"If-Match", "\"abc\""}}, 412},
      // If-Match decides over If-Unmodified-Since, If-None-Match over If-Modified-Since.
      {"GET", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200},
      {"GET", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", at}}, 200},
      {"GET", {{"If-Match", "\"x\""}, {"If-None-Match", "*"}}, 412},
  };
  for (const auto& c : kCases) {
    RecordingWriter w = serve("0123456789", c.headers, c.method);
    std::string label =
        std::string(c.method) + " " + c.headers[0].first + ": " + c.headers[0].second;
    EXPECT_EQ(w.code(), c.status) << label;
    if (c.status == 200) {
      EXPECT_EQ(w.body(), "0123456789") << label;
      continue;
    }
    EXPECT_EQ(w.body(), "") << label;
    EXPECT_EQ(w.sentHeaders().Get("Last-Modified"), at) << label;
    if (c.status == 304) {
      EXPECT_FALSE(w.sentHeaders().Has("Content-Type")) << label;
      EXPECT_FALSE(w.sentHeaders().Has("Content-Length")) << label;
    }
  }
}

TEST(FileResponderTest, IfRangeMustNameTheModificationTimeOrTheTag) {
  struct Case {
    std::string ifRange;
    int status;
  };
  const Case kCases[] = {
      {HttpDate(kModTime), 206}, {HttpDate(kModTime - 5), 200}, {HttpDate(kModTime + 5), 200},
      {"\"etag\"", 200},         {"W/\"etag\"", 200},           {"garbage", 200},
  };
  for (const auto& c : kCases) {
    RecordingWriter w = serve("0123456789", {{"Range", "bytes=0-3"}, {"If-Range", c.ifRange}});
    EXPECT_EQ(w.code(), c.status) << c.ifRange;
  }
}

TEST(FileResponderTest, EntityTagDecidesConditionsAndRanges) {
  // "TAG" in a header value stands for the file's own tag.
  struct Case {
    const char* method;
    HeaderList headers;
    int status;
  };
  const Case kCases[] = {
      {"GET", {{"If-None-Match", "TAG"}}, 304},
      {"HEAD", {{"If-None-Match", "W/TAG"}}, 304},  // weak comparison
      {"POST", {{"If-None-Match", "TAG"}}, 412},
      {"GET", {{"If-None-Match", "\"other\", TAG"}}, 304},
      {"GET", {{"If-None-Match", "\"other\""}}, 200},
      {"GET", {{"If-Match", "TAG"}}, 200},
      {"GET", {{"If-Match", "\"other\", TAG"}}, 200},
      {"GET", {{"If-Match", "W/TAG"}}, 412},  // strong comparison
      {"GET", {{"If-Match", "\"other\""}}, 412},
      {"GET", {{"Range", "bytes=0-3"}, {"If-Range", "TAG"}}, 206},
      {"GET", {{"Range", "bytes=0-3"}, {"If-Range", "W/TAG"}}, 200},
      {"GET", {{"Range", "bytes=0-3"}, {"If-Range", "\"other\""}}, 200},
  };
  for (const auto& c : kCases) {
    TempFile file("0123456789");
    struct stat st;
    ASSERT_EQ(fstat(file.fd(), &st), 0);
    const std::string tag = base::ETagOf(st);
    FakeRequest req(c.method, "/f");
    std::string label = c.method;
    for (auto [name, value] : c.headers) {
      if (size_t at = value.find("TAG"); at != std::string::npos) value.replace(at, 3, tag);
      label += " " + name + ": " + value;
      req.request.headers.Add(name, value);
    }
    RecordingWriter w;
    ServeContent(w, req.request, "data.bin", kModTime, file.fd());
    EXPECT_EQ(w.code(), c.status) << label;
    EXPECT_EQ(w.sentHeaders().Get("ETag"), tag) << label;
  }
}

TEST(FileResponderTest, UnknownModificationTimeSendsNoDateAndNeverMatches) {
  TempFile file("abc");
  FakeRequest req("GET", "/f");
  req.request.headers.Add("If-Modified-Since", HttpDate(kModTime));
  RecordingWriter w;
  ServeContent(w, req.request, "data.bin", /*modTime=*/0, file.fd());
  EXPECT_EQ(w.code(), 200);
  EXPECT_FALSE(w.sentHeaders().Has("Last-Modified"));
}

TEST(FileResponderTest, ContentTypeKeptOrByNameOrSniffed) {
  struct Case {
    const char* preset;  // "" for none
    const char* name;
    const char* content;
    const char* type;
  };
  constexpr Case kCases[] = {
      {"application/octet-stream", "page.html", "<html>", "application/octet-stream"},
      {"", "page.html", "plain words", "text/html; charset=utf-8"},
      {"", "noextension", "<html><body>", "text/html; charset=utf-8"},
      {"", "noextension", "GIF89a\x01", "image/gif"},
      {"", "noextension", "just text", "text/plain; charset=utf-8"},
  };
  for (const auto& c : kCases) {
    TempFile file(c.content, c.name);
    // The sniffing read must not move the file offset.
    ASSERT_EQ(lseek(file.fd(), 2, SEEK_SET), 2);
    FakeRequest req("GET", "/f");
    RecordingWriter w;
    if (*c.preset) w.header().Set("Content-Type", c.preset);
    ServeContent(w, req.request, c.name, kModTime, file.fd());
    EXPECT_EQ(w.sentHeaders().Get("Content-Type"), c.type) << c.name << " " << c.content;
    EXPECT_EQ(w.body(), c.content);
    EXPECT_EQ(lseek(file.fd(), 0, SEEK_CUR), 2);
  }
}

TEST(FileResponderTest, UnseekableFileIs500KeepingEarlierHeaders) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  ASSERT_EQ(write(writeEnd.get(), "abc", 3), 3);
  FakeRequest req("GET", "/f");
  RecordingWriter w;
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("Content-Type", "application/octet-stream");
  ServeContent(w, req.request, "pipe", kModTime, readEnd.get());
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.sentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sentHeaders().Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.sentHeaders().Get("Last-Modified"), HttpDate(kModTime));
  EXPECT_EQ(w.body(), "file size unknown: illegal seek\n");
}

TEST(FileResponderTest, CharacterDevicesAre500) {
  for (const char* device : {"/dev/zero", "/dev/null", "/dev/urandom"}) {
    base::UniqueFd fd(open(device, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd) << device;
    FakeRequest req("GET", "/f");
    RecordingWriter w;
    ServeContent(w, req.request, device, kModTime, fd.get());
    EXPECT_EQ(w.code(), 500) << device;
    EXPECT_EQ(w.body(), "file size unknown: illegal seek\n") << device;
  }
}

}  // namespace
}  // namespace http
