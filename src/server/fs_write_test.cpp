#include "server/fs_write.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"

namespace server {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry below `dir`, with the content of files: "name=content", "sub/" for folders.
std::vector<std::string> snapshot(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    out.push_back(e.is_directory() ? rel + "/" : rel + "=" + readFile(e.path().string()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// `text` with every "$D" replaced by `dir`.
std::string expand(std::string_view text, const std::string& dir) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "$D") {
      out += dir;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A body source that hands out at most `piece` bytes a read.
base::json::ReadFn source(const std::string& body, size_t piece, size_t& at) {
  return [&body, piece, &at](std::span<char> buf) -> std::expected<size_t, std::string> {
    size_t n = std::min({buf.size(), piece, body.size() - at});
    std::memcpy(buf.data(), body.data() + at, n);
    at += n;
    return n;
  };
}

// Each body in both ways, from the same starting files (file.txt "hello", dir/): the same
// outcome and the same files after. The bodies with content after path and encoding are the
// ones streamed; the rest fall back or fail on the way.
TEST(FileWriteTest, StreamingAndWholeAgree) {
  const char* kBodies[] = {
      R"({"path":"$D/new","content":"hello"})",
      R"({"path":"$D/file.txt","encoding":"base64","content":"aGk="})",
      R"({"path":"$D/file.txt","encoding":"base64","content":"aGk"})",
      R"({"path":"$D/file.txt","encoding":"base64","content":"aG\n\rk=\n"})",
      R"({"path":"$D/file.txt","encoding":"base64","content":"aGk=x"})",
      R"({"path":"$D/file.txt","encoding":"base64","content":"a\/8="})",
      R"({"path":"$D/t","content":"a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00"})",
      R"({"path":"$D/t","content":"lone \ud800 and \udc00 and \ud800\u0041 end"})",
      "{\"path\":\"$D/t\",\"content\":\"bad \xff \xe2\x82 \xed\xa0\x80 \xf0\x9f\x98\x80 ok\"}",
      "{\"path\":\"$D/t\",\"content\":\"control \x01 char\"}",
      R"({"path":"$D/t","content":"bad \x escape"})",
      R"({"path":"$D/t","content":"bad \u12G4 escape"})",
      R"({"path":"$D/t","content":"bad \u12"})",
      R"({"path":"$D/t","content":"x","path":"$D/u"})",
      R"({"path":"$D/t","content":"aGk=","encoding":"base64"})",
      R"({"path":"$D/t","encoding":"base64","content":"aG\nk=","encoding":"text"})",
      R"({"path":"$D/t","encoding":"base64","content":"aGk=x","encoding":"text"})",
      R"({"path":"$D/t","encoding":"base64","content":"aGk=","Content":"b2s="})",
      R"({"path":"$D/t","content":"x","append":true})",
      R"({"path":"$D/t","append":true,"content":"x"})",
      R"({"path":"$D/a/b","mkdirs":true,"content":"x"})",
      R"({"path":"$D/dir/f","content":"x","mkdirs":true})",
      R"({"path":"$D/dir","content":"x"})",
      R"({"path":"$D/t","content":"x","mkdirs":"yes"})",
      R"({"path":"$D/t","content":"x",})",
      R"({"path":"$D/t","content":"x" "more":1})",
      R"({"path":"$D/t","content":"x","n":1e999999})",
      R"({"path":"$D/t","content":"x","n":"\ud800"} trailing)",
      R"({"path":"$D/t","content":"unterminated)",
      R"({"path":"$D/t","content":"x")",
      R"({"path":"","content":"x"})",
      R"({"PATH":"$D/t","Encoding":"base64","CONTENT":"aGk="})",
      R"({"path":"$D/t","content":5})",
      R"({"path":"$D/t","content":null})",
      R"({"path":"$D/t","x":{"content":"y"},"content":"z"})",
      R"(["content","x"])",
      R"(null)",
      "",
  };
  for (const char* raw : kBodies) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      TempDir streamDir, wholeDir;
      FileWriteOutcome outcome[2];
      for (int way = 0; way < 2; ++way) {
        const std::string& d = way == 0 ? streamDir.path() : wholeDir.path();
        std::ofstream(d + "/file.txt") << "hello";
        fs::create_directory(d + "/dir");
        std::string body = expand(raw, d);
        size_t at = 0;
        outcome[way] =
            WriteFileFromBody(source(body, piece, at), body.size(),
                              way == 0 ? WriteReading::kStreaming : WriteReading::kWhole);
        // The paths differ by folder only.
        std::string& p = outcome[way].path;
        if (p.starts_with(d)) p.replace(0, d.size(), "$D");
        std::string& e = outcome[way].error;
        for (size_t k; (k = e.find(d)) != std::string::npos;) e.replace(k, d.size(), "$D");
      }
      SCOPED_TRACE(std::string(raw) + " in pieces of " + std::to_string(piece));
      EXPECT_EQ(outcome[0].status, outcome[1].status);
      EXPECT_EQ(outcome[0].error, outcome[1].error);
      EXPECT_EQ(outcome[0].bytes, outcome[1].bytes);
      EXPECT_EQ(outcome[0].path, outcome[1].path);
      EXPECT_EQ(snapshot(streamDir.path()), snapshot(wholeDir.path()));
    }
  }
}

// The largest file in `dir` whose name starts with `prefix`, by size; 0 when there is none.
uintmax_t largestWithPrefix(const std::string& dir, std::string_view prefix) {
  uintmax_t most = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) most = std::max(most, e.file_size());
  }
  return most;
}

// Content after path and encoding reaches the temporary file while the body is still being
// read, and nothing but the file is left after.
TEST(FileWriteTest, ContentIsWrittenWhileItArrives) {
  TempDir tmp;
  std::string data;
  for (size_t i = 0; i < (6 << 20); ++i) data += static_cast<char>((i * 7919) >> 5);
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t v = uint8_t(data[i]) << 16 | uint8_t(data[i + 1]) << 8 | uint8_t(data[i + 2]);
    for (int k = 18; k >= 0; k -= 6) encoded += kAlphabet[(v >> k) & 63];
  }
  const std::string body =
      R"({"path":")" + tmp.path() + R"(/big","encoding":"base64","content":")" + encoded + R"("})";
  size_t at = 0;
  uintmax_t seenWhileReading = 0;
  auto read = source(body, 64 << 10, at);
  auto watching = [&](std::span<char> buf) {
    if (at > body.size() - (1 << 20) && seenWhileReading == 0) {
      seenWhileReading = largestWithPrefix(tmp.path(), ".big.tmp-");
      EXPECT_FALSE(fs::exists(tmp.path() + "/big"));
    }
    return read(buf);
  };
  FileWriteOutcome done = WriteFileFromBody(watching, body.size());
  EXPECT_EQ(done.status, 200) << done.error;
  EXPECT_EQ(done.bytes, data.size());
  EXPECT_GT(seenWhileReading, uintmax_t{4} << 20);
  EXPECT_TRUE(readFile(tmp.path() + "/big") == data);
  EXPECT_EQ(snapshot(tmp.path()).size(), 1u);

  // The same body cut short: no file, no temporary file.
  std::string cut = body.substr(0, body.size() - 100);
  at = 0;
  fs::remove(tmp.path() + "/big");
  FileWriteOutcome failed = WriteFileFromBody(source(cut, 64 << 10, at), cut.size());
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.error, "invalid JSON: unexpected EOF");
  EXPECT_TRUE(snapshot(tmp.path()).empty());
}

}  // namespace
}  // namespace server
