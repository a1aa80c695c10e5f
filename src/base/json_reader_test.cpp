#include "base/json_reader.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

// While `guardAllocations` is set, each large block from operator new ends right before a page
// that cannot be touched, so that reading past the end of a buffer faults at once instead of
// going unnoticed in the allocator's slack.
namespace {

std::atomic<bool> guardAllocations{false};
constexpr size_t kGuardMin = 256;
constexpr size_t kGuardSlots = 64;
struct GuardedBlock {
  std::atomic<void*> user{nullptr};
  void* map = nullptr;
  size_t mapLength = 0;
};
std::array<GuardedBlock, kGuardSlots> guardedBlocks;

void* guardedNew(size_t n) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t rounded = (n + 15) & ~size_t{15};  // operator new's alignment
  const size_t length = (rounded + page - 1) / page * page + page;
  void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  char* guard = static_cast<char*>(map) + length - page;
  mprotect(guard, page, PROT_NONE);
  void* user = guard - rounded;
  for (GuardedBlock& b : guardedBlocks) {
    void* expected = nullptr;
    if (b.user.compare_exchange_strong(expected, user)) {
      b.map = map;
      b.mapLength = length;
      return user;
    }
  }
  std::abort();  // more guarded blocks alive at once than slots
}

bool guardedDelete(void* p) {
  for (GuardedBlock& b : guardedBlocks) {
    if (p != nullptr && b.user.load() == p) {
      munmap(b.map, b.mapLength);
      b.user = nullptr;
      return true;
    }
  }
  return false;
}

}  // namespace

// Every form of new and delete goes through malloc and free here, so that a block never
// meets a deallocation function of another family (a sanitizer's, say).
void* operator new(size_t n) {
  if (guardAllocations && n >= kGuardMin) return guardedNew(n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
namespace {
void release(void* p) {
  if (!guardedDelete(p)) std::free(p);
}
}  // namespace
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace base::json {
namespace {

// Hands out `data` at most `piece` bytes per read, then fails with `failure` if set, else
// reports the end. Counts the bytes handed out.
struct Source {
  std::string data;
  size_t piece = 1 << 20;
  std::string failure;
  size_t offset = 0;

  ReadFn fn() {
    return [this](std::span<char> buf) -> std::expected<size_t, std::string> {
      size_t n = std::min({buf.size(), piece, data.size() - offset});
      if (n == 0 && !failure.empty()) return std::unexpected(failure);
      std::memcpy(buf.data(), data.data() + offset, n);
      offset += n;
      return n;
    };
  }
};

TEST(ReadFirstValueTest, FindsTheEndOfTheFirstValue) {
  struct Case {
    std::string_view body;
    std::string_view want;  // the value, or the error text
    bool ok;
    size_t needed;  // bytes that must be read to know the value is complete
  };
  const Case kCases[] = {
      {"", "EOF", false, 0},
      {" \n\t\r ", "EOF", false, 5},
      {R"(  {"a":1}  {)", R"({"a":1})", true, 9},
      {R"([1,[2,{"x":"]}"}]] [)", R"([1,[2,{"x":"]}"}]])", true, 18},
      {R"({"a":"\\\"}"}, )", R"({"a":"\\\"}"})", true, 13},
      {R"("q \" } ] \\" tail)", R"("q \" } ] \\")", true, 13},
      {R"({"a":"\\"}x)", R"({"a":"\\"})", true, 10},
      {"123 456", "123", true, 4},  // a number needs the byte after it
      {"-1.5e+3", "-1.5e+3", true, 7},
      {"7", "7", true, 1},
      {"true false", "true", true, 4},
      {"null", "null", true, 4},
      {"-", "unexpected EOF", false, 1},
      {"1.", "unexpected EOF", false, 2},
      {"nul", "unexpected EOF", false, 3},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')", false, 4},
      {R"({"a":)", "unexpected EOF", false, 5},
      {R"({"a":"})", "unexpected EOF", false, 7},
      {R"("abc)", "unexpected EOF", false, 4},
      {"}", "invalid character '}' looking for beginning of value", false, 1},
      {"  \xff", "invalid character '\\xff' looking for beginning of value", false, 3},
  };
  for (const auto& c : kCases) {
    // One byte per read shows that nothing past the needed bytes is requested; one large read
    // shows that a chunk holding more than the value is cut right.
    for (size_t piece : {size_t{1}, size_t{1} << 20}) {
      Source src{.data = std::string(c.body), .piece = piece};
      auto got = ReadFirstValue(src.fn());
      SCOPED_TRACE(std::string(c.body) + " piece " + std::to_string(piece));
      if (c.ok) {
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, c.want);
      } else {
        ASSERT_FALSE(got.has_value()) << *got;
        EXPECT_EQ(got.error(), c.want);
      }
      if (piece == 1) {
        EXPECT_EQ(src.offset, c.needed);
      }
    }
  }
}

TEST(ReadFirstValueTest, ReportsTheSourcesError) {
  // The failure comes only when the reader asks for more than the body holds.
  Source src{.data = R"({"a":"xyz)", .failure = "http: request body too large"};
  auto got = ReadFirstValue(src.fn());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "http: request body too large");

  // A value complete within the bytes read never triggers it.
  Source complete{.data = R"({"a":"xyz"})", .failure = "http: request body too large"};
  EXPECT_EQ(ReadFirstValue(complete.fn()).value_or("failed"), R"({"a":"xyz"})");

  // A number at the end of the allowed bytes needs the next read, which fails.
  Source number{.data = "12", .failure = "http: request body too large"};
  EXPECT_FALSE(ReadFirstValue(number.fn()).has_value());
}

TEST(ReadFirstValueTest, LargeStringsSpanningManyReads) {
  std::string big(5 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = '\\', big[i + 1] = '"';
  std::string want;  // `big` unescaped
  for (size_t i = 0; i < big.size(); ++i) want += big[i] == '\\' ? big[++i] : big[i];
  std::string body =
      R"({"content":")" + big + R"(","other":")" + big + R"(","content":")" + big + R"("} x)";
  // No hint, the exact length, and a hint far too small; Decode of a copy and of the text
  // itself, whose buffer the first large string takes over.
  for (size_t hint : {size_t{0}, body.size(), size_t{1000}}) {
    for (bool takeOver : {false, true}) {
      SCOPED_TRACE("hint " + std::to_string(hint) + (takeOver ? " take over" : ""));
      Source src{.data = body, .piece = 100000};
      auto got = ReadFirstValue(src.fn(), hint);
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->size(), body.size() - 2);
      std::string content, other;
      const Field fields[] = {{"content", &content}, {"other", &other}};
      EXPECT_TRUE(takeOver ? Decode(std::move(*got), fields) : Decode(*got, fields));
      EXPECT_TRUE(content == want);
      EXPECT_TRUE(other == want);
    }
  }
}

// A record with one field of every kind.
struct Record {
  std::string command = "-";
  bool append = false;
  std::optional<bool> shell;
  int64_t timeout = -1;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  std::vector<Field> fields() {
    return {{"command", &command},   {"append", &append}, {"shell", &shell},
            {"timeoutMs", &timeout}, {"args", &args},     {"env", &env}};
  }
  // A compact dump for comparisons.
  std::string str() const {
    std::string s = "command=" + command + " append=" + (append ? "1" : "0") +
                    " shell=" + (shell ? (*shell ? "1" : "0") : "unset") +
                    " timeout=" + std::to_string(timeout) + " args=[";
    for (size_t i = 0; i < args.size(); ++i) s += (i ? "," : "") + args[i];
    s += "] env={";
    bool first = true;
    for (auto& [k, v] : env) s += (std::exchange(first, false) ? "" : ",") + k + ":" + v;
    return s + "}";
  }
};

constexpr std::string_view kDefaults = "command=- append=0 shell=unset timeout=-1 args=[] env={}";

TEST(DecodeTest, MapsMembersOntoFields) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case kCases[] = {
      {"null", kDefaults},
      {"{}", kDefaults},
      {R"({"command":"ls","append":true,"shell":false,"timeoutMs":5,"args":["-l","/"],)"
       R"("env":{"B":"2","A":"1"}})",
       "command=ls append=1 shell=0 timeout=5 args=[-l,/] env={A:1,B:2}"},
      // Case-insensitive keys; document order decides between spellings.
      {R"({"COMMAND":"a","TimeoutMS":7})",
       "command=a append=0 shell=unset timeout=7 args=[] env={}"},
      {R"({"command":"b","COMMAND":"a"})",
       "command=a append=0 shell=unset timeout=-1 args=[] env={}"},
      {R"({"COMMAND":"a","command":"b"})",
       "command=b append=0 shell=unset timeout=-1 args=[] env={}"},
      // null leaves a field as it is; an optional becomes unset.
      {R"({"command":"x","command":null,"timeoutMs":null,"args":null})",
       "command=x append=0 shell=unset timeout=-1 args=[] env={}"},
      {R"({"shell":true,"shell":null})", kDefaults},
      // Unknown keys are ignored whatever they hold, numbers out of any range included.
      {R"({"other":[1,{"a":2e400}],"big":123456789012345678901234567890,"f":-1e400})", kDefaults},
      // Lists and objects replace earlier content; null inside them reads as "".
      {R"({"args":["a"],"args":[]})", kDefaults},
      {R"({"args":["a",null,""]})", "command=- append=0 shell=unset timeout=-1 args=[a,,] env={}"},
      {R"({"env":{"A":"1"},"env":{"B":"2","B":"3","C":null}})",
       "command=- append=0 shell=unset timeout=-1 args=[] env={B:3,C:}"},
      // Integer limits.
      {R"({"timeoutMs":-9223372036854775808})",
       "command=- append=0 shell=unset timeout=-9223372036854775808 args=[] env={}"},
      {R"({"timeoutMs":9223372036854775807})",
       "command=- append=0 shell=unset timeout=9223372036854775807 args=[] env={}"},
      {R"({"timeoutMs":-0})", "command=- append=0 shell=unset timeout=0 args=[] env={}"},
      // Invalid UTF-8 reads as U+FFFD, byte by byte.
      {"{\"command\":\"a\xff\xe2\x82z\"}",
       "command=a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz append=0 shell=unset timeout=-1 args=[] "
       "env={}"},
      {"{\"comm\xff\":\"x\"}", kDefaults},
      // Escapes, surrogate pairs, and surrogates that do not pair up.
      {R"({"command":"\u003c\n\ud83d\ude00"})",
       "command=<\n\xf0\x9f\x98\x80 append=0 shell=unset timeout=-1 args=[] env={}"},
      {R"({"command":"\ud800x\udc00\ud800\udc00\ud83d\u0041"})",
       "command=\xef\xbf\xbdx\xef\xbf\xbd\xf0\x90\x80\x80\xef\xbf\xbd"
       "A append=0 shell=unset "
       "timeout=-1 args=[] env={}"},
      // An escaped backslash followed by "ud800" is text, not an escape.
      {R"({"command":"\\ud800","args":["\ud800"]})",
       "command=\\ud800 append=0 shell=unset timeout=-1 args=[\xef\xbf\xbd] env={}"},
  };
  for (const auto& c : kCases) {
    Record rec;
    auto fields = rec.fields();
    auto decoded = Decode(c.text, fields);
    EXPECT_TRUE(decoded) << c.text << ": " << decoded.error();
    EXPECT_EQ(rec.str(), c.want) << c.text;
  }
}

TEST(DecodeTest, RejectsWrongTypesAndBadSyntax) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case kCases[] = {
      {"", "EOF"},
      {"[1]", "cannot read array into an object"},
      {R"("x")", "cannot read string into an object"},
      {"5", "cannot read number into an object"},
      {"true", "cannot read bool into an object"},
      {R"({"command":1})", "cannot read number into field command of type string"},
      {R"({"command":["x"]})", "cannot read array into field command of type string"},
      {R"({"append":"true"})", "cannot read string into field append of type bool"},
      {R"({"shell":0})", "cannot read number into field shell of type bool"},
      {R"({"timeoutMs":"5"})", "cannot read string into field timeoutMs of type int64"},
      {R"({"timeoutMs":true})", "cannot read bool into field timeoutMs of type int64"},
      {R"({"timeoutMs":1.0})",
       "cannot read number into field timeoutMs of type int64: not a plain integer"},
      {R"({"timeoutMs":1e3})",
       "cannot read number into field timeoutMs of type int64: not a plain integer"},
      {R"({"timeoutMs":-0.0})",
       "cannot read number into field timeoutMs of type int64: not a plain integer"},
      {R"({"timeoutMs":9223372036854775808})",
       "cannot read number into field timeoutMs of type int64: out of range"},
      {R"({"timeoutMs":-9223372036854775809})",
       "cannot read number into field timeoutMs of type int64: out of range"},
      {R"({"timeoutMs":1e999})",
       "cannot read number into field timeoutMs of type int64: out of range"},
      {R"({"args":"a"})", "cannot read string into field args of type list of strings"},
      {R"({"args":["a",1]})", "cannot read number into field args[1] of type string"},
      {R"({"env":["a"]})", "cannot read array into field env of type object of strings"},
      {R"({"env":{"A":true}})", "cannot read bool into field env.A of type string"},
      {R"({"command":"x",})", "syntax error: misplaced or missing comma, colon, bracket or brace"},
      {R"({"command" "x"})", "syntax error: misplaced or missing comma, colon, bracket or brace"},
      {R"({"command":"x"}})", "syntax error: misplaced or missing comma, colon, bracket or brace"},
      {"{\"command\":\"a\x01\"}", "syntax error: control character in string"},
      {R"({"command":"\q"})", "syntax error: invalid escape in string"},
      {R"({"timeoutMs":01})", "syntax error: invalid number"},
      {R"({"append":tru})", "syntax error: invalid literal"},
  };
  for (const auto& c : kCases) {
    Record rec;
    auto fields = rec.fields();
    auto decoded = Decode(c.text, fields);
    EXPECT_EQ(decoded ? "no error" : decoded.error(), c.want) << c.text;
  }
}

TEST(DecodeTest, ExactNameWinsOverFolding) {
  std::string lower, upper;
  const Field fields[] = {{"path", &lower}, {"Path", &upper}};
  EXPECT_TRUE(Decode(R"({"Path":"U","path":"L","PATH":"F"})", fields));
  // "PATH" folds to the first field that matches without regard to case.
  EXPECT_EQ(lower, "F");
  EXPECT_EQ(upper, "U");
}

TEST(DecodeWholeTest, WholeTextMustBeOneValue) {
  struct Case {
    std::string_view text;
    std::string_view want;  // the folder read, or the error
    bool ok;
  };
  const Case kCases[] = {
      {"{\n  \"quovenkDir\": \"/a \\u0026 b\"\n}", "/a & b", true},
      {R"( {"QUOVENKDIR":"/q"} )"
       "\n",
       "/q", true},
      {R"({"other":1})", "", true},
      {"null", "", true},
      {R"({"quovenkDir":"/a"} x)", "invalid character 'x' after top-level value", false},
      {R"({"quovenkDir":"/a"}{})", "invalid character '{' after top-level value", false},
      {"", "unexpected end of JSON input", false},
      {"  \n", "unexpected end of JSON input", false},
      {R"({"quovenkDir":)", "unexpected end of JSON input", false},
      {R"({"quovenkDir":5})", "cannot read number into field quovenkDir of type string", false},
      {"12", "cannot read number into an object", false},
  };
  for (const auto& c : kCases) {
    std::string dir;
    const Field fields[] = {{"quovenkDir", &dir}};
    auto decoded = DecodeWhole(c.text, fields);
    if (c.ok) {
      EXPECT_TRUE(decoded) << c.text;
      EXPECT_EQ(dir, c.want) << c.text;
    } else {
      EXPECT_EQ(decoded ? "no error" : decoded.error(), c.want) << c.text;
    }
  }
}

// Text the parser reads in place needs its padding after it also when repairing the UTF-8 or
// rewriting numbers made it longer than first reserved; the parser reads that far.
TEST(DecodeTest, RepairedTextKeepsThePaddingThatIsReadPastItsEnd) {
  constexpr size_t kLength = 1000;
  guardAllocations = true;
  // Every count of invalid bytes, so that the repaired text ends at every distance from the end
  // of its buffer.
  for (size_t bad = 0; bad <= kLength; bad += 1) {
    std::string text =
        "{\"command\":\"" + std::string(bad, '\xff') + std::string(kLength - bad, 'a') + "\"}";
    std::string command;
    const Field fields[] = {{"command", &command}};
    ASSERT_TRUE(Decode(std::string_view(text), fields)) << bad;
    std::string want;
    for (size_t i = 0; i < bad; ++i) want += "\xEF\xBF\xBD";
    ASSERT_EQ(command, want + std::string(kLength - bad, 'a')) << bad;
  }
  // Numbers beyond the parser's range are written out longer; the padding member moves the
  // end of the text by single bytes.
  for (size_t count = 1; count <= 64; ++count) {
    for (size_t pad = 0; pad < 32; ++pad) {
      std::string text = "{\"pad\":\"" + std::string(pad, 'p') + "\",\"other\":[";
      for (size_t i = 0; i < count; ++i) text += i ? ",1e999" : "1e999";
      text += "],\"command\":\"x\"}";
      std::string command;
      const Field fields[] = {{"command", &command}};
      ASSERT_TRUE(Decode(std::string_view(text), fields)) << count << " " << pad;
      ASSERT_EQ(command, "x");
    }
  }
  guardAllocations = false;
}

}  // namespace
}  // namespace base::json
