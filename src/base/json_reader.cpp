#include "base/json_reader.h"

#include <simdjson.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/text.h"

namespace base::json {
namespace {

namespace dom = simdjson::dom;

constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;
// Reads start at kFirstChunk and double up to kMaxChunk, so a small body costs one small read
// and a large one a few dozen reads.
constexpr size_t kFirstChunk = 64 * 1024;
constexpr size_t kMaxChunk = 4 * 1024 * 1024;
// The most a size hint reserves up front; a longer body grows the buffer as it comes.
constexpr size_t kMaxHint = 256 * 1024 * 1024;
// A string value at least this long may take over the parsed text's buffer (Decode of an
// rvalue), saving a fresh allocation the size of the body.
constexpr size_t kTakeOverMin = 64 * 1024;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNumberByte(char c) {
  return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// 'x' for messages; bytes that are not printable as \xNN.
std::string quoteChar(char c) {
  std::string q = Quote(std::string_view(&c, 1));
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// Finds where the first JSON value of a growing buffer ends, without validating it: strings
// are skipped (an escaped quote does not end one), brackets and braces outside strings are
// counted. A number needs the byte after it, or the end of input, to be complete.
class ValueEnd {
 public:
  enum class State { kMore, kDone, kError };

  // Scans the bytes of `buf` not scanned before; `atEnd` says no more will come.
  State Scan(std::string_view buf, bool atEnd);

  size_t start() const { return start_; }
  size_t end() const { return end_; }
  const std::string& error() const { return error_; }

 private:
  enum class Kind { kNone, kContainer, kString, kLiteral, kNumber };

  State fail(std::string text) {
    error_ = std::move(text);
    return State::kError;
  }
  State scanQuoted(std::string_view buf, bool atEnd);

  Kind kind_ = Kind::kNone;
  std::string_view literal_;  // "true", "false" or "null" for kLiteral
  size_t pos_ = 0;            // next byte to scan
  size_t start_ = 0;          // first byte of the value
  size_t end_ = 0;            // one past its last byte, once done
  int64_t depth_ = 0;         // open brackets and braces
  bool inString_ = false;
  std::string error_;
};

ValueEnd::State ValueEnd::Scan(std::string_view buf, bool atEnd) {
  const size_t n = buf.size();
  if (kind_ == Kind::kNone) {
    while (pos_ < n && isSpace(buf[pos_])) ++pos_;
    if (pos_ == n) return atEnd ? fail("EOF") : State::kMore;
    start_ = pos_;
    char c = buf[pos_];
    if (c == '{' || c == '[') {
      kind_ = Kind::kContainer;
      depth_ = 1;
      ++pos_;
    } else if (c == '"') {
      kind_ = Kind::kString;
      inString_ = true;
      ++pos_;
    } else if (c == 't' || c == 'f' || c == 'n') {
      kind_ = Kind::kLiteral;
      literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
    } else if (c == '-' || isDigit(c)) {
      kind_ = Kind::kNumber;
    } else {
      return fail("invalid character " + quoteChar(c) + " looking for beginning of value");
    }
  }
  switch (kind_) {
    case Kind::kContainer:
    case Kind::kString:
      return scanQuoted(buf, atEnd);
    case Kind::kLiteral:
      for (; pos_ < n && pos_ - start_ < literal_.size(); ++pos_) {
        if (buf[pos_] != literal_[pos_ - start_]) {
          return fail("invalid character " + quoteChar(buf[pos_]) + " in literal " +
                      std::string(literal_) + " (expecting " + quoteChar(literal_[pos_ - start_]) +
                      ")");
        }
      }
      if (pos_ - start_ == literal_.size()) {
        end_ = pos_;
        return State::kDone;
      }
      return atEnd ? fail("unexpected EOF") : State::kMore;
    case Kind::kNumber:
      while (pos_ < n && isNumberByte(buf[pos_])) ++pos_;
      if (pos_ == n && !atEnd) return State::kMore;
      // A number cut short by the end of input ("-", "1.", "2e") is an early end, not a
      // malformed number; anything else is checked by the parser.
      if (pos_ == n && std::strchr("-+.eE", buf[n - 1]) != nullptr) return fail("unexpected EOF");
      end_ = pos_;
      return State::kDone;
    case Kind::kNone:
      break;
  }
  return fail("unexpected EOF");
}

ValueEnd::State ValueEnd::scanQuoted(std::string_view buf, bool atEnd) {
  const size_t n = buf.size();
  const char* data = buf.data();
  while (pos_ < n) {
    if (inString_) {
      // Strings hold the bulk of large bodies: jump from quote to quote.
      const void* q = std::memchr(data + pos_, '"', n - pos_);
      if (q == nullptr) {
        pos_ = n;
        break;
      }
      size_t quote = static_cast<const char*>(q) - data;
      // The quote is escaped when an odd run of backslashes precedes it. The run cannot reach
      // back past the string's opening quote.
      size_t k = quote;
      while (data[k - 1] == '\\') --k;
      pos_ = quote + 1;
      if ((quote - k) % 2 == 1) continue;
      inString_ = false;
      if (kind_ == Kind::kString) {
        end_ = pos_;
        return State::kDone;
      }
      continue;
    }
    char c = data[pos_++];
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if ((c == '}' || c == ']') && --depth_ == 0) {
      end_ = pos_;
      return State::kDone;
    }
  }
  return atEnd ? fail("unexpected EOF") : State::kMore;
}

// `s` with each byte that is not part of valid UTF-8 replaced by U+FFFD, with room for the
// parser's padding.
std::string repairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4 + kPadding);
  size_t run = 0, i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    char32_t c = DecodeRune(s, i, len);
    if (c == 0xFFFD && len == 1) {
      out.append(s.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      run = ++i;
    } else {
      i += len;
    }
  }
  out.append(s.data() + run, s.size() - run);
  // Many replacements outgrow the estimate above; the padding must follow the text all the same.
  out.reserve(out.size() + kPadding);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i], or -1 when there is none.
int32_t escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Whether `tok` has the form of a JSON number.
bool numberSyntax(std::string_view tok) {
  size_t i = 0, n = tok.size();
  if (i < n && tok[i] == '-') ++i;
  if (i == n) return false;
  if (tok[i] == '0') {
    ++i;
  } else if (isDigit(tok[i])) {
    while (i < n && isDigit(tok[i])) ++i;
  } else {
    return false;
  }
  if (i < n && tok[i] == '.') {
    if (++i == n || !isDigit(tok[i])) return false;
    while (i < n && isDigit(tok[i])) ++i;
  }
  if (i < n && (tok[i] == 'e' || tok[i] == 'E')) {
    ++i;
    if (i < n && (tok[i] == '+' || tok[i] == '-')) ++i;
    if (i == n || !isDigit(tok[i])) return false;
    while (i < n && isDigit(tok[i])) ++i;
  }
  return i == n;
}

// Whether a well-formed number lies beyond what the parser represents: an integer outside
// [-2^63, 2^64-1], or a magnitude that overflows a double.
bool outOfRange(std::string_view tok) {
  if (tok.find_first_of(".eE") == std::string_view::npos) {
    bool negative = tok[0] == '-';
    std::string_view digits = tok.substr(negative ? 1 : 0);
    std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
  }
  std::string copy(tok);
  errno = 0;
  double v = std::strtod(copy.c_str(), nullptr);
  return errno == ERANGE && std::isinf(v);
}

// Rewrites what the parser refuses but the reading rules accept: escaped surrogates that do
// not form a pair become \ufffd, and well-formed numbers out of the parser's range become
// 18446744073709551615 (out of range for every field that takes a number, and ignored like any
// value under an unknown key). The text goes to `out`; returns false when nothing needed
// rewriting.
bool rewriteUnparsable(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size() + kPadding);
  bool changed = false;
  size_t i = 0, n = s.size();
  while (i < n) {
    char c = s[i];
    if (c == '"') {
      out += c;
      ++i;
      while (i < n) {
        size_t run = i;
        while (i < n && s[i] != '"' && s[i] != '\\') ++i;
        out.append(s.data() + run, i - run);
        if (i == n) break;
        if (s[i] == '"') {
          out += '"';
          ++i;
          break;
        }
        int32_t unit = escapedUnit(s, i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          int32_t next = escapedUnit(s, i + 6);
          if (next >= 0xDC00 && next <= 0xDFFF) {
            out.append(s.data() + i, 12);
            i += 12;
          } else {
            out += "\\ufffd";
            i += 6;
            changed = true;
          }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          out += "\\ufffd";
          i += 6;
          changed = true;
        } else {
          size_t len = std::min<size_t>(unit >= 0 ? 6 : 2, n - i);
          out.append(s.data() + i, len);
          i += len;
        }
      }
    } else if (c == '-' || isDigit(c)) {
      size_t start = i;
      while (i < n && isNumberByte(s[i])) ++i;
      std::string_view tok = s.substr(start, i - start);
      if (numberSyntax(tok) && outOfRange(tok)) {
        out += "18446744073709551615";
        changed = true;
      } else {
        out.append(tok);
      }
    } else {
      out += c;
      ++i;
    }
  }
  if (!changed) return false;
  // Numbers written out longer can outgrow the reservation; the padding must follow the text.
  out.reserve(out.size() + kPadding);
  return true;
}

std::string parseError(simdjson::error_code code) {
  switch (code) {
    case simdjson::EMPTY:
      return "EOF";
    case simdjson::TAPE_ERROR:
      return "syntax error: misplaced or missing comma, colon, bracket or brace";
    case simdjson::STRING_ERROR:
      return "syntax error: invalid escape in string";
    case simdjson::UNCLOSED_STRING:
      return "syntax error: unterminated string";
    case simdjson::UNESCAPED_CHARS:
      return "syntax error: control character in string";
    case simdjson::NUMBER_ERROR:
      return "syntax error: invalid number";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      return "syntax error: invalid literal";
    case simdjson::DEPTH_ERROR:
      return "syntax error: nested too deeply";
    case simdjson::CAPACITY:
      return "JSON value too large";
    case simdjson::MEMALLOC:
      return "out of memory";
    default:
      return std::string("syntax error: ") + simdjson::error_message(code);
  }
}

const char* kindName(dom::element_type t) {
  switch (t) {
    case dom::element_type::ARRAY:
      return "array";
    case dom::element_type::OBJECT:
      return "object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return "number";
    case dom::element_type::STRING:
      return "string";
    case dom::element_type::BOOL:
      return "bool";
    case dom::element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

std::string typeError(dom::element v, std::string_view field, std::string_view type,
                      std::string_view why = {}) {
  std::string text = std::string("cannot read ") + kindName(v.type()) + " into field " +
                     std::string(field) + " of type " + std::string(type);
  if (!why.empty()) text += ": " + std::string(why);
  return text;
}

// Sets `target` from `v` (never null here). Returns an error text on a type mismatch.
struct Apply {
  dom::element v;
  std::string_view name;
  // A buffer no longer needed (the parsed text) that a large string may take over instead of
  // allocating and faulting in fresh memory; null once taken or when there is none.
  std::string*& spare;

  std::optional<std::string> operator()(std::string* t) const {
    std::string_view s;
    if (v.get_string().get(s)) return typeError(v, name, "string");
    if (spare != nullptr && s.size() >= kTakeOverMin && t->capacity() < s.size() &&
        spare->capacity() >= s.size()) {
      *t = std::move(*spare);
      spare = nullptr;
    }
    t->assign(s);
    return std::nullopt;
  }
  std::optional<std::string> operator()(bool* t) const {
    if (v.get_bool().get(*t)) return typeError(v, name, "bool");
    return std::nullopt;
  }
  std::optional<std::string> operator()(std::optional<bool>* t) const {
    bool b;
    if (v.get_bool().get(b)) return typeError(v, name, "bool");
    *t = b;
    return std::nullopt;
  }
  std::optional<std::string> operator()(int64_t* t) const {
    switch (v.type()) {
      case dom::element_type::INT64:
        *t = v.get_int64().value_unsafe();
        return std::nullopt;
      case dom::element_type::UINT64:
        return typeError(v, name, "int64", "out of range");
      case dom::element_type::DOUBLE:
        return typeError(v, name, "int64", "not a plain integer");
      default:
        return typeError(v, name, "int64");
    }
  }
  std::optional<std::string> operator()(std::vector<std::string>* t) const {
    dom::array a;
    if (v.get_array().get(a)) return typeError(v, name, "list of strings");
    std::vector<std::string> out;
    out.reserve(a.size());
    size_t index = 0;
    for (dom::element e : a) {
      std::string_view s;
      if (e.is_null()) {
        out.emplace_back();
      } else if (e.get_string().get(s)) {
        return typeError(e, std::string(name) + "[" + std::to_string(index) + "]", "string");
      } else {
        out.emplace_back(s);
      }
      ++index;
    }
    *t = std::move(out);
    return std::nullopt;
  }
  std::optional<std::string> operator()(std::map<std::string, std::string>* t) const {
    dom::object o;
    if (v.get_object().get(o)) return typeError(v, name, "object of strings");
    std::map<std::string, std::string> out;
    for (dom::key_value_pair member : o) {
      std::string_view s;
      if (member.value.is_null()) {
        s = {};
      } else if (member.value.get_string().get(s)) {
        return typeError(member.value, std::string(name) + "." + std::string(member.key), "string");
      }
      out.insert_or_assign(std::string(member.key), std::string(s));
    }
    *t = std::move(out);
    return std::nullopt;
  }
};

const Field* findField(std::string_view key, std::span<const Field> fields) {
  for (const Field& f : fields) {
    if (f.name == key) return &f;
  }
  for (const Field& f : fields) {
    if (EqualFold(f.name, key)) return &f;
  }
  return nullptr;
}

std::optional<std::string> applyObject(dom::element root, std::span<const Field> fields,
                                       std::string* spare) {
  if (root.is_null()) return std::nullopt;
  dom::object object;
  if (root.get_object().get(object)) {
    return std::string("cannot read ") + kindName(root.type()) + " into an object";
  }
  for (dom::key_value_pair member : object) {
    const Field* field = findField(member.key, fields);
    if (field == nullptr) continue;
    if (member.value.is_null()) {
      if (auto* opt = std::get_if<std::optional<bool>*>(&field->target)) (*opt)->reset();
      continue;
    }
    if (auto err = std::visit(Apply{member.value, field->name, spare}, field->target)) return err;
  }
  return std::nullopt;
}

// Parses `len` bytes at `data` (with kPadding readable bytes after them when `padded`) and
// applies the value to `fields`. The parser validates UTF-8 itself, so the text is repaired and
// parsed again only when it holds invalid UTF-8; likewise for the rare rewrites. `spare`, when
// not null, may be taken over once parsing is done (it may hold the text itself).
std::optional<std::string> decode(const char* data, size_t len, bool padded,
                                  std::span<const Field> fields, std::string* spare) {
  dom::parser parser;
  dom::element root;
  auto code = parser.parse(data, len, !padded).get(root);
  std::string repaired;
  if (code == simdjson::UTF8_ERROR) {
    repaired = repairUtf8(std::string_view(data, len));
    data = repaired.data();
    len = repaired.size();
    code = parser.parse(data, len, /*realloc_if_needed=*/false).get(root);
  }
  std::string rewritten;
  if (code == simdjson::NUMBER_ERROR || code == simdjson::STRING_ERROR) {
    if (rewriteUnparsable(std::string_view(data, len), rewritten)) {
      code = parser.parse(rewritten.data(), rewritten.size(), false).get(root);
    }
  }
  if (code) return parseError(code);
  return applyObject(root, fields, spare);
}

// Reads into `buf` up to the end of the first value, then cuts `buf` to that value, keeping room
// for the parser's padding so that Decode can parse the text in place.
std::expected<void, std::string> readValue(const ReadFn& read, size_t sizeHint, std::string& buf) {
  // One spare byte beyond the hint lets a read see the end of the body without regrowing.
  if (sizeHint > 0) buf.reserve(std::min(sizeHint, kMaxHint) + 1 + kPadding);
  ValueEnd scan;
  size_t chunk = kFirstChunk;
  for (;;) {
    size_t old = buf.size();
    size_t room = buf.capacity() > old + kPadding ? buf.capacity() - old - kPadding : 0;
    size_t want = std::min(chunk, room);
    if (want == 0) {
      buf.reserve(std::max(buf.capacity() * 2, old + chunk + kPadding));
      want = chunk;
    }
    std::expected<size_t, std::string> got;
    buf.resize_and_overwrite(old + want, [&](char* p, size_t) {
      got = read(std::span<char>(p + old, want));
      return old + (got ? std::min(*got, want) : 0);
    });
    if (!got) return std::unexpected(got.error());
    auto state = scan.Scan(buf, /*atEnd=*/*got == 0);
    if (state == ValueEnd::State::kError) return std::unexpected(scan.error());
    if (state == ValueEnd::State::kDone) break;
    chunk = std::min(kMaxChunk, chunk * 2);
  }
  buf.resize(scan.end());
  buf.erase(0, scan.start());
  if (buf.capacity() - buf.size() < kPadding) buf.reserve(buf.size() + kPadding);
  return {};
}

}  // namespace

std::expected<std::string, std::string> ReadFirstValue(const ReadFn& read, size_t sizeHint) {
  std::string buf;
  if (auto done = readValue(read, sizeHint, buf); !done) {
    return std::unexpected(done.error());
  }
  return buf;
}

namespace {

// The public form of an internal outcome: an error text, or nothing on success.
DecodeResult asResult(std::optional<std::string> err) {
  if (err) return std::unexpected(std::move(*err));
  return {};
}

}  // namespace

DecodeResult Decode(std::string_view text, std::span<const Field> fields) {
  return asResult(decode(text.data(), text.size(), /*padded=*/false, fields, /*spare=*/nullptr));
}

DecodeResult Decode(const std::string& text, std::span<const Field> fields) {
  return asResult(decode(text.data(), text.size(), text.capacity() - text.size() >= kPadding,
                         fields, /*spare=*/nullptr));
}

DecodeResult Decode(std::string&& text, std::span<const Field> fields) {
  return asResult(
      decode(text.data(), text.size(), text.capacity() - text.size() >= kPadding, fields, &text));
}

DecodeResult Decode(const char* text, std::span<const Field> fields) {
  return Decode(std::string_view(text), fields);
}

DecodeResult DecodeWhole(std::string_view text, std::span<const Field> fields) {
  ValueEnd scan;
  switch (scan.Scan(text, /*atEnd=*/true)) {
    case ValueEnd::State::kError:
      if (scan.error() == "EOF" || scan.error() == "unexpected EOF") {
        return std::unexpected("unexpected end of JSON input");
      }
      return std::unexpected(scan.error());
    case ValueEnd::State::kMore:
    case ValueEnd::State::kDone:
      break;
  }
  for (size_t i = scan.end(); i < text.size(); ++i) {
    if (!isSpace(text[i])) {
      return std::unexpected("invalid character " + quoteChar(text[i]) + " after top-level value");
    }
  }
  return Decode(text.substr(scan.start(), scan.end() - scan.start()), fields);
}

}  // namespace base::json
