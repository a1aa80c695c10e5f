// The JSON request reader: where the first value ends when the body arrives in pieces, UTF-8
// repair, and the mapping onto each request record the server reads (and the settings file).
//
// Input: one control byte, then the body. Control bits 0-5 give the most bytes one read hands
// out (1..64, or no limit when all are set); bit 6 passes the body's length as the size hint;
// bit 7 puts a string of more than 64 KiB in front of the object's members, so that the large
// string path of Decode(std::string&&) runs.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/text.h"
#include "check.h"

namespace {

namespace json = base::json;

// Every field of every record the server decodes.
struct Record {
  std::string command, cwd, stdinText, stdinB64, raiseTitle;
  std::vector<std::string> args;
  std::optional<bool> shell;
  std::map<std::string, std::string> env;
  int64_t timeoutMs = 0;
  std::string path, content, encoding, from, to, quovenkDir;
  bool append = false, mkdirs = false, recursive = false;

  bool operator==(const Record&) const = default;

  bool ValidUtf8() const {
    auto ok = [](const std::string& s) { return base::ToValidUtf8(s) == s; };
    for (const std::string* s : {&command, &cwd, &stdinText, &stdinB64, &raiseTitle, &path,
                                 &content, &encoding, &from, &to, &quovenkDir}) {
      if (!ok(*s)) return false;
    }
    for (const auto& a : args) {
      if (!ok(a)) return false;
    }
    for (const auto& [k, v] : env) {
      if (!ok(k) || !ok(v)) return false;
    }
    return true;
  }
};

enum class Shape { kExec, kWrite, kPath, kShell, kSettings };

std::vector<json::Field> fieldsFor(Shape shape, Record& r) {
  switch (shape) {
    case Shape::kExec:
      return {{"command", &r.command},
              {"args", &r.args},
              {"shell", &r.shell},
              {"cwd", &r.cwd},
              {"env", &r.env},
              {"stdin", &r.stdinText},
              {"stdinB64", &r.stdinB64},
              {"timeoutMs", &r.timeoutMs},
              {"raiseTitle", &r.raiseTitle}};
    case Shape::kWrite:
      return {{"path", &r.path},
              {"content", &r.content},
              {"encoding", &r.encoding},
              {"append", &r.append},
              {"mkdirs", &r.mkdirs}};
    case Shape::kPath:
      return {{"path", &r.path}, {"from", &r.from}, {"to", &r.to}, {"recursive", &r.recursive}};
    case Shape::kShell:
      return {{"command", &r.command}};
    case Shape::kSettings:
      return {{"quovenkDir", &r.quovenkDir}};
  }
  return {};
}

struct Outcome {
  json::DecodeResult decoded;
  Record record;
  bool operator==(const Outcome&) const = default;
};

// The same record, or a failure on both sides (whose texts may differ: the whole-text reader
// names an early end where the value reader names the bad byte).
bool sameResult(const Outcome& a, const Outcome& b) {
  return a.decoded.has_value() == b.decoded.has_value() && a.record == b.record;
}

enum class Overload { kView, kConstRef, kMove, kWhole };

Outcome decodeAs(Shape shape, const std::string& text, Overload how) {
  Outcome out;
  std::vector<json::Field> fields = fieldsFor(shape, out.record);
  switch (how) {
    case Overload::kView:
      out.decoded = json::Decode(std::string_view(text), fields);
      break;
    case Overload::kConstRef:
      out.decoded = json::Decode(text, fields);
      break;
    case Overload::kMove: {
      std::string copy = text;
      copy.reserve(copy.size() + 64);  // room for the parser's padding: parsed in place
      out.decoded = json::Decode(std::move(copy), fields);
      break;
    }
    case Overload::kWhole:
      out.decoded = json::DecodeWhole(text, fields);
      break;
  }
  // Fields may be partly set before an error; only a success promises a whole record.
  if (!out.decoded) out.record = Record{};
  return out;
}

struct Read {
  std::expected<std::string, std::string> value;
  size_t calls = 0;
  size_t handedOut = 0;
  size_t beforeLast = 0;  // bytes handed out before the last read
};

Read readFirst(std::string_view body, size_t piece, size_t hint) {
  Read r;
  json::ReadFn fn = [&](std::span<char> buf) -> std::expected<size_t, std::string> {
    CHECK(!buf.empty());
    r.beforeLast = r.handedOut;
    ++r.calls;
    size_t n = std::min({buf.size(), piece, body.size() - r.handedOut});
    std::memcpy(buf.data(), body.data() + r.handedOut, n);
    r.handedOut += n;
    return n;
  };
  r.value = json::ReadFirstValue(fn, hint);
  return r;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 256 * 1024) return 0;
  const uint8_t control = data[0];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t piece = (control & 0x3f) == 0x3f ? SIZE_MAX : (control & 0x3f) + 1;
  size_t hint = (control & 0x40) ? body.size() : 0;

  // The first value, read in small pieces, is what one read of everything finds.
  Read pieces = readFirst(body, piece, hint);
  Read whole = readFirst(body, SIZE_MAX, 0);
  CHECK(pieces.value == whole.value);
  CHECK(pieces.handedOut <= body.size());
  if (!pieces.value) {
    CHECK(!pieces.value.error().empty());
  } else {
    const std::string& text = *pieces.value;
    // The value is the body's first non-blank bytes, without white space around it.
    size_t lead = 0;
    while (lead < body.size() && isSpace(body[lead])) ++lead;
    CHECK(!text.empty());
    CHECK(body.substr(lead, text.size()) == text);
    CHECK(!isSpace(text.front()) && !isSpace(text.back()));
    // No read is made once the bytes in hand complete the value; a number needs one byte more.
    size_t end = lead + text.size();
    bool number = text[0] == '-' || (text[0] >= '0' && text[0] <= '9');
    CHECK(pieces.beforeLast < end + (number ? 1 : 0));
  }

  // Every record shape: the three Decode overloads agree, and a decoded record holds only
  // valid UTF-8.
  for (Shape shape : {Shape::kExec, Shape::kWrite, Shape::kPath, Shape::kShell, Shape::kSettings}) {
    if (pieces.value) {
      Outcome view = decodeAs(shape, *pieces.value, Overload::kView);
      CHECK(decodeAs(shape, *pieces.value, Overload::kConstRef) == view);
      CHECK(decodeAs(shape, *pieces.value, Overload::kMove) == view);
      CHECK(sameResult(decodeAs(shape, *pieces.value, Overload::kWhole), view));
      if (view.decoded) CHECK(view.record.ValidUtf8());
      if (!view.decoded) CHECK(!view.decoded.error().empty());
    }
    // The settings file reader takes the whole text: it agrees with the first value when only
    // white space follows, and fails otherwise.
    Outcome all = decodeAs(shape, std::string(body), Overload::kWhole);
    if (all.decoded) {
      CHECK(pieces.value.has_value());
      CHECK(sameResult(all, decodeAs(shape, *pieces.value, Overload::kView)));
    }
    if (pieces.value) {
      size_t lead = body.find(*pieces.value);
      std::string_view rest = body.substr(lead + pieces.value->size());
      bool blankRest = true;
      for (char c : rest) blankRest = blankRest && isSpace(c);
      if (blankRest) {
        CHECK(sameResult(all, decodeAs(shape, *pieces.value, Overload::kView)));
      } else {
        CHECK(!all.decoded.has_value());
      }
    }
  }

  // A string large enough to take over the text's buffer, followed by the fuzzed members.
  if ((control & 0x80) && pieces.value && pieces.value->size() >= 2 && (*pieces.value)[0] == '{') {
    std::string big = "{\"content\":\"" + std::string(70 * 1024, 'a') + "\"";
    std::string_view members = std::string_view(*pieces.value).substr(1);
    size_t i = 0;
    while (i < members.size() && isSpace(members[i])) ++i;
    big += members[i] == '}' ? "" : ",";
    big += members;
    Outcome view = decodeAs(Shape::kWrite, big, Overload::kView);
    CHECK(decodeAs(Shape::kWrite, big, Overload::kMove) == view);
    CHECK(decodeAs(Shape::kExec, big, Overload::kMove) ==
          decodeAs(Shape::kExec, big, Overload::kView));
  }
  return 0;
}
