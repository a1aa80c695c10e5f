#include "base/json_reader.h"

#include <simdjson.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Reads the inside of a JSON string, after its opening quote, in pieces, resolving it as Decode
// does: escapes and surrogate pairs, U+FFFD for bytes that are not UTF-8 (as repairUtf8 does)
// and for escaped surrogates that do not form a pair (as rewriteUnparsable does). It notes what
// the parser finds fault with, so that a short stand-in with the same faults can take its place.
class StringReader {
 public:
  // Reads from `in` up to and including the closing quote, appending the decoded text to `out`;
  // returns the bytes consumed.
  size_t Feed(std::string_view in, std::string& out);
  bool done() const { return done_; }
  // The inside of a short string with the same faults, or "" for a string without any.
  std::string StandIn() const;

 private:
  enum class State { kPlain, kUtf8, kEscape, kHex, kLow };
  void step(unsigned char c, std::string& out);
  void replay(const char* bytes, size_t n, std::string& out);

  State state_ = State::kPlain;
  bool done_ = false;
  char seq_[6] = {};  // a UTF-8 sequence in progress, or the escape after a high surrogate
  int seqLen_ = 0;
  int need_ = 0;          // continuation bytes the sequence needs
  int32_t unit_ = 0;      // the code unit of a \u escape in progress
  int hexDigits_ = 0;     // its digits read
  int32_t high_ = 0;      // a high surrogate waiting for its low half
  bool badUtf8_ = false;  // the faults seen
  bool control_ = false;
  bool unpaired_ = false;
  bool badEscape_ = false;
};

constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

void appendReplacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// The length of the run of plain bytes (kPlainByte) that `in` starts with, looked at sixteen
// bytes at a time while none of them is a quote, a backslash, a control character or part of a
// longer character; the last few bytes are left to the caller.
size_t plainPrefix(std::string_view in) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (in.size() - i >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + i));
    // Signed, bytes of 0x80 and above are below the blank too.
    __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    if (int mask = _mm_movemask_epi8(special); mask != 0)
      return i + std::countr_zero(static_cast<unsigned>(mask));
    i += 16;
  }
#else
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  while (in.size() - i >= 8) {
    uint64_t w;
    std::memcpy(&w, in.data() + i, 8);
    uint64_t special = (w & kHighs) | ((w - 0x20 * kOnes) & ~w & kHighs) |
                       hasZero(w ^ ('"' * kOnes)) | hasZero(w ^ ('\\' * kOnes));
    if (special != 0) break;
    i += 8;
  }
#endif
  return i;
}

size_t StringReader::Feed(std::string_view in, std::string& out) {
  const size_t n = in.size();
  size_t i = 0;
  while (i < n && !done_) {
    if (state_ == State::kPlain) {
      size_t run = i;
      i += plainPrefix(in.substr(i));
      while (i < n && kPlainByte[static_cast<unsigned char>(in[i])]) ++i;
      out.append(in.data() + run, i - run);
      if (i == n) break;
    }
    step(static_cast<unsigned char>(in[i++]), out);
  }
  return i;
}

void StringReader::replay(const char* bytes, size_t n, std::string& out) {
  char copy[6];
  std::memcpy(copy, bytes, n);
  for (size_t k = 0; k < n; ++k) step(static_cast<unsigned char>(copy[k]), out);
}

void StringReader::step(unsigned char c, std::string& out) {
  switch (state_) {
    case State::kPlain:
      if (c == '"') {
        done_ = true;
      } else if (c == '\\') {
        state_ = State::kEscape;
      } else if (c < 0x80) {
        if (c < 0x20) control_ = true;
        out += static_cast<char>(c);
      } else if (c >= 0xC2 && c <= 0xF4) {
        seq_[0] = static_cast<char>(c);
        seqLen_ = 1;
        need_ = c <= 0xDF ? 1 : c <= 0xEF ? 2 : 3;
        state_ = State::kUtf8;
      } else {
        badUtf8_ = true;
        appendReplacement(out);
      }
      return;
    case State::kUtf8: {
      seq_[seqLen_++] = static_cast<char>(c);
      bool bad = (c & 0xC0) != 0x80;
      if (!bad && seqLen_ <= need_) return;
      if (!bad) {
        size_t len;
        char32_t r = DecodeRune(std::string_view(seq_, seqLen_), 0, len);
        bad = r == 0xFFFD && len == 1;
      }
      state_ = State::kPlain;
      if (!bad) {
        out.append(seq_, seqLen_);
        return;
      }
      // The lead byte alone is replaced; what followed it is read again.
      badUtf8_ = true;
      appendReplacement(out);
      replay(seq_ + 1, seqLen_ - 1, out);
      return;
    }
    case State::kEscape:
      state_ = State::kPlain;
      switch (c) {
        case '"':
        case '\\':
        case '/':
          out += static_cast<char>(c);
          return;
        case 'b':
          out += '\b';
          return;
        case 'f':
          out += '\f';
          return;
        case 'n':
          out += '\n';
          return;
        case 'r':
          out += '\r';
          return;
        case 't':
          out += '\t';
          return;
        case 'u':
          state_ = State::kHex;
          unit_ = 0;
          hexDigits_ = 0;
          return;
        default:
          badEscape_ = true;
          if (c < 0x20) control_ = true;
          // A byte of a longer character is read as such.
          if (c >= 0x80) step(c, out);
          return;
      }
    case State::kHex: {
      int h = hexValue(static_cast<char>(c));
      if (h < 0) {
        badEscape_ = true;
        state_ = State::kPlain;
        step(c, out);
        return;
      }
      unit_ = unit_ * 16 + h;
      if (++hexDigits_ < 4) return;
      state_ = State::kPlain;
      if (unit_ >= 0xD800 && unit_ <= 0xDBFF) {
        high_ = unit_;
        seqLen_ = 0;
        state_ = State::kLow;
      } else if (unit_ >= 0xDC00 && unit_ <= 0xDFFF) {
        unpaired_ = true;
        appendReplacement(out);
      } else {
        AppendRune(out, static_cast<char32_t>(unit_));
      }
      return;
    }
    case State::kLow: {
      seq_[seqLen_++] = static_cast<char>(c);
      bool fits = seqLen_ == 1   ? c == '\\'
                  : seqLen_ == 2 ? c == 'u'
                                 : hexValue(static_cast<char>(c)) >= 0;
      if (fits && seqLen_ < 6) return;
      int32_t low = fits ? escapedUnit(std::string_view(seq_, 6), 0) : -1;
      state_ = State::kPlain;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendRune(out, static_cast<char32_t>(0x10000 + ((high_ - 0xD800) << 10) + (low - 0xDC00)));
        return;
      }
      // The high half alone reads as U+FFFD; what followed it is read again.
      unpaired_ = true;
      appendReplacement(out);
      replay(seq_, seqLen_, out);
      return;
    }
  }
}

std::string StringReader::StandIn() const {
  std::string s;
  if (badUtf8_) s += "\xFF";
  if (control_) s += "\x01";
  if (unpaired_) s += "\\udc00";
  if (badEscape_) s += "\\q";
  return s;
}

// The key text of a string's inside, read as Decode reads it.
std::string keyText(std::string_view inside) {
  StringReader reader;
  std::string key;
  reader.Feed(inside, key);
  reader.Feed("\"", key);
  return key;
}

// Finds, in the growing text of a top-level object, the string member a diversion asks for and
// hands its value over, keeping everything else. Bytes are scanned once, as they arrive.
class Diverter {
 public:
  explicit Diverter(StringDiversion& diversion) : diversion_(diversion) {}

  // Scans `buf` from `from` on (the bytes read last), replacing a string handed over by its
  // stand-in; the text of one that is not complete yet is dropped from `buf`.
  void Scan(std::string& buf, size_t from);

  bool diverted() const { return diverted_; }
  bool laterMatch() const { return laterMatch_; }

 private:
  enum class Expect { kNone, kColon, kValue };

  StringDiversion& diversion_;
  StringReader reader_;
  std::string decoded_;
  bool started_ = false;   // the value's first byte is seen
  bool object_ = false;    // the value is an object
  bool finished_ = false;  // the value is complete, or not an object
  size_t valueStart_ = 0;  // its first byte
  int64_t depth_ = 0;      // open brackets and braces
  bool inString_ = false;
  bool keyString_ = false;  // the string being scanned is a member's key
  size_t stringStart_ = 0;  // its opening quote
  bool expectKey_ = false;  // a key may come next
  Expect expect_ = Expect::kNone;
  bool matched_ = false;    // the last key matched
  bool attempted_ = false;  // Begin was called
  bool diverting_ = false;  // inside the string handed over
  bool diverted_ = false;
  bool laterMatch_ = false;
};

void Diverter::Scan(std::string& buf, size_t from) {
  size_t i = from;
  while (i < buf.size()) {
    if (diverting_) {
      decoded_.clear();
      size_t used = reader_.Feed(std::string_view(buf).substr(i), decoded_);
      if (!decoded_.empty()) diversion_.Piece(decoded_);
      if (!reader_.done()) {
        buf.resize(i);
        return;
      }
      std::string standIn = reader_.StandIn() + '"';
      buf.replace(i, used, standIn);
      i += standIn.size();
      diverting_ = false;
      diverted_ = true;
      continue;
    }
    if (finished_) return;
    if (inString_) {
      const void* q = std::memchr(buf.data() + i, '"', buf.size() - i);
      if (q == nullptr) return;
      size_t quote = static_cast<const char*>(q) - buf.data();
      // Escaped when an odd run of backslashes precedes it (the run stops at the opening quote).
      size_t k = quote;
      while (buf[k - 1] == '\\') --k;
      i = quote + 1;
      if ((quote - k) % 2 == 1) continue;
      inString_ = false;
      if (keyString_) {
        matched_ = diversion_.Matches(
            keyText(std::string_view(buf).substr(stringStart_ + 1, quote - stringStart_ - 1)));
        if (matched_ && diverted_) laterMatch_ = true;
        expect_ = Expect::kColon;
      }
      continue;
    }
    char c = buf[i++];
    if (isSpace(c)) continue;
    if (!started_) {
      started_ = true;
      object_ = c == '{';
      valueStart_ = i - 1;
      if (!object_) {
        finished_ = true;
        return;
      }
    }
    Expect expect = std::exchange(expect_, Expect::kNone);
    if (expect == Expect::kColon && c == ':') {
      expect_ = Expect::kValue;
      continue;
    }
    if (c == '"') {
      if (expect == Expect::kValue && matched_ && !attempted_ && depth_ == 1) {
        attempted_ = true;
        if (diversion_.Begin(std::string_view(buf).substr(valueStart_, i - 1 - valueStart_))) {
          diverting_ = true;
          continue;
        }
      }
      inString_ = true;
      stringStart_ = i - 1;
      keyString_ = depth_ == 1 && expectKey_;
      expectKey_ = false;
      continue;
    }
    expectKey_ = false;
    if (c == '{' || c == '[') {
      if (++depth_ == 1) expectKey_ = true;
    } else if (c == '}' || c == ']') {
      if (--depth_ <= 0) finished_ = true;
    } else if (c == ',' && depth_ == 1) {
      expectKey_ = true;
    }
  }
}

// Reads into `buf` up to the end of the first value, then cuts `buf` to that value, keeping room
// for the parser's padding so that Decode can parse the text in place. With a `diverter`, every
// piece read is scanned by it as well.
std::expected<void, std::string> readValue(const ReadFn& read, size_t sizeHint, std::string& buf,
                                           Diverter* diverter) {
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
    if (diverter != nullptr) diverter->Scan(buf, old);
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
  if (auto done = readValue(read, sizeHint, buf, nullptr); !done) {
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

std::expected<DivertedValue, std::string> ReadFirstValueDiverting(const ReadFn& read,
                                                                  size_t sizeHint,
                                                                  StringDiversion& diversion) {
  DivertedValue result;
  Diverter diverter(diversion);
  if (auto done = readValue(read, sizeHint, result.text, &diverter); !done) {
    return std::unexpected(done.error());
  }
  result.diverted = diverter.diverted();
  result.laterMatch = diverter.laterMatch();
  return result;
}

}  // namespace base::json
