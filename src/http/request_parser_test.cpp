#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

TEST(ScanHeadTest, FindsTheEmptyLineThatEndsAHead) {
  struct Case {
    std::string in;
    size_t blank;
    size_t length;  // 0: the head is not complete yet
  };
  const Case kCases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nrest", 0, 27}, {"\r\n\n\r\nGET / HTTP/1.1\r\n\r\n", 5, 18},
      {"GET / HTTP/1.1\nHost: x\n\n", 0, 24},           {"GET / HTTP/1.1\r\nHost: x\r\n\n", 0, 26},
      {"GET / HTTP/1.1\nHost: x\n\r\n", 0, 25},         {"GET / HTTP/1.1\r\nHost: x\r\n", 0, 0},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r", 0, 0},        {"\r\n\r\n", 4, 0},
  };
  for (const auto& c : kCases) {
    HeadScan scan = ScanHead(c.in, 0);
    EXPECT_EQ(scan.blank, c.blank) << c.in;
    EXPECT_EQ(scan.length, c.length) << c.in;
  }
  // A head arriving in pieces: the second scan goes on from where the first stopped.
  std::string in = "GET / HTTP/1.1\r\nHost: x\r\n";
  HeadScan first = ScanHead(in, 0);
  in += "\r\n";
  EXPECT_EQ(ScanHead(in, first.scanned).length, in.size());
}

// What a head, framed as the connection frames it, turns into.
std::expected<ParsedHead, Refusal> parse(const std::string& in) {
  HeadScan scan = ScanHead(in, 0);
  EXPECT_GT(scan.length, 0u) << in;
  RequestParser parser;
  PrepareParser(parser);
  return ParseHead(std::string_view(in).substr(scan.blank, scan.length), parser);
}

TEST(ParseHeadTest, ReadsWhatTheHeadSays) {
  struct Case {
    const char* name;
    std::string in;
    const char* method;
    const char* rawPath;
    const char* path;
    const char* rawQuery;
    const char* host;
    int versionMinor;
    int64_t contentLength;
    bool expectContinue;
    bool keepAlive;
  };
  const Case kCases[] = {
      {"origin form", "GET /a%20b?x=1&y HTTP/1.1\r\nHost: h:1\r\n\r\n", "GET", "/a%20b", "/a b",
       "x=1&y", "h:1", 1, 0, false, true},
      {"absolute form names the host", "GET http://h:2/p?q HTTP/1.1\r\n\r\n", "GET", "/p", "/p",
       "q", "h:2", 1, 0, false, true},
      {"absolute form without a path", "GET https://h:3 HTTP/1.1\r\nHost: other\r\n\r\n", "GET",
       "/", "/", "", "h:3", 1, 0, false, true},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "OPTIONS", "*", "*", "", "x", 1, 0,
       false, true},
      {"bare LF lines", "POST /lf HTTP/1.1\nHost: h\nContent-Length: 2\n\n", "POST", "/lf", "/lf",
       "", "h", 1, 2, false, true},
      {"chunked", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n", "POST", "/c",
       "/c", "", "h", 1, -1, false, true},
      {"later minor version", "GET / HTTP/1.7\r\nHost: h\r\n\r\n", "GET", "/", "/", "", "h", 1, 0,
       false, true},
      {"HTTP/1.0 needs no host", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "/", "", "", 0, 0, false,
       false},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET", "/", "/",
       "", "", 0, 0, false, true},
      {"connection close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "GET", "/",
       "/", "", "h", 1, 0, false, false},
      {"expect continue",
       "PUT /u HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n", "PUT",
       "/u", "/u", "", "h", 1, 3, true, true},
      {"expect continue, no body", "PUT /u HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n",
       "PUT", "/u", "/u", "", "h", 1, 0, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.in);
    ASSERT_TRUE(parsed) << parsed.error().status << " " << parsed.error().text;
    const Request& r = parsed->request;
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.rawPath, c.rawPath);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.rawQuery, c.rawQuery);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.versionMinor, c.versionMinor);
    EXPECT_EQ(r.contentLength, c.contentLength);
    EXPECT_EQ(parsed->expectContinue, c.expectContinue);
    EXPECT_EQ(parsed->keepAlive, c.keepAlive);
  }
  auto chunked = parse("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: CHUNKED\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->request.transferEncoding, std::vector<std::string>{"chunked"});
  EXPECT_EQ(chunked->request.headers.Get("transfer-encoding"), "CHUNKED");
}

TEST(ParseHeadTest, RefusesWhatCannotBeServed) {
  constexpr auto kAtOnce = RefusalClose::kAtOnce;
  constexpr auto kGracefully = RefusalClose::kGracefully;
  struct Case {
    const char* name;
    std::string in;
    int status;
    const char* text;
    RefusalClose close;
  };
  const Case kCases[] = {
      {"garbage", "NONSENSE\r\n\r\n", 400, "Bad Request", kGracefully},
      {"major version 2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400, "Bad Request", kGracefully},
      {"major version 0", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", 400, "Bad Request", kGracefully},
      {"bare CR", "GET / HTTP/1.1\rHost: x\r\n\r\n", 400, "Bad Request", kGracefully},
      {"LF CR in a field", "GET / HTTP/1.1\nHost: x\n\rX: y\n\n", 400, "Bad Request", kGracefully},
      {"one field too large",
       "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 431,
       "Request Header Fields Too Large", kGracefully},
      {"target not a path", "GET x HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Bad Request", kAtOnce},
      {"asterisk but not OPTIONS", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Bad Request",
       kAtOnce},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Bad Request", kAtOnce},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400, "Bad Request: missing required Host header",
       kAtOnce},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "Bad Request: missing required Host header", kAtOnce},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "Bad Request", kGracefully},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400,
       "Bad Request", kGracefully},
      {"coding not chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400,
       "Bad Request", kGracefully},
      {"coding before chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501,
       "Unsupported transfer encoding", kGracefully},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: nothing\r\n\r\n", 417,
       "Expectation Failed", kAtOnce},
      {"continue from HTTP/1.0",
       "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", 417,
       "Expectation Failed", kAtOnce},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.in);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().status, c.status);
    EXPECT_EQ(parsed.error().text, c.text);
    EXPECT_EQ(parsed.error().close, c.close);
  }
}

}  // namespace
}  // namespace http
