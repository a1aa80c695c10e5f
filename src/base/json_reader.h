#pragma once

// Reading JSON request bodies and settings files onto records.
//
// A body holds one JSON value; only the bytes that value needs are read and whatever follows it
// is never examined. The value is then mapped onto a record through a table of fields: a key
// names a field by its exact name, else without regard to letter case; unknown keys are
// ignored; members apply in document order, so a repeated key keeps its last value; null leaves
// a field as it is; a value of the wrong JSON type is an error. Bytes that are not valid UTF-8
// inside strings read as U+FFFD, and so do escaped surrogates that do not form a pair.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace base::json {

// Source of body bytes: returns bytes read (0 = end) or an error text.
using ReadFn = std::function<std::expected<size_t, std::string>(std::span<char>)>;

// Reads from `read` just as far as the first JSON value needs and returns that value's text,
// without the white space around it. Reads come in large chunks; the scan stops as soon as the
// value is complete within the bytes it has, so nothing after the chunk that completed it is
// requested. A top-level number or literal needs the byte after it (or the end) to be complete.
// Errors: "EOF" for an empty or all-white-space body, "unexpected EOF" when the body ends inside
// the value, a syntax error when the value cannot start with the byte found, and the source's
// own error text (such as "http: request body too large") when a read fails.
// `sizeHint` is the body's expected length when known (a Content-Length, capped by the
// caller's limit), so that a large body lands in one buffer without regrowing; 0 = unknown.
// The returned string keeps spare capacity so that Decode parses it without a copy.
std::expected<std::string, std::string> ReadFirstValue(const ReadFn& read, size_t sizeHint = 0);

// Field bindings for decoding one JSON object onto a record.
struct Field {
  std::string_view name;  // the JSON key, e.g. "timeoutMs"
  std::variant<std::string*, bool*, std::optional<bool>*, int64_t*, std::vector<std::string>*,
               std::map<std::string, std::string>*>
      target;
};

// Decodes `text` (one JSON value, as ReadFirstValue returns it) onto `fields`. The value must be
// an object or null (null sets nothing). Keys match a field by exact name first, else by
// EqualFold; unknown keys are ignored, whatever their value. Members apply in document order, so
// a key given twice (or in two spellings) takes its last value. A null member leaves its field
// as it is, except that a std::optional<bool> becomes unset. Types are strict: strings, booleans,
// lists of strings and objects of strings must be exactly that; an int64 field takes only a
// plain integer within the signed 64-bit range (1.0, 1e3 and 9223372036854775808 are errors).
// A list or object replaces the field's earlier content; a null inside one reads as "".
// Fails with an error text. Fields may have been set before a failure is found.
using DecodeResult = std::expected<void, std::string>;
DecodeResult Decode(std::string_view text, std::span<const Field> fields);
// The same, parsing in place when the string's spare capacity allows (no copy of a large body).
DecodeResult Decode(const std::string& text, std::span<const Field> fields);
DecodeResult Decode(const char* text, std::span<const Field> fields);
// The same; in addition the first large string value takes over the text's buffer once parsing
// is done, so that a body holding one big string needs no second allocation of its size.
// `text` is left in an unspecified state.
DecodeResult Decode(std::string&& text, std::span<const Field> fields);

// For the settings file: the whole of `text` must be one JSON value with only white space
// around it; then as Decode. An empty text fails with "unexpected end of JSON input".
DecodeResult DecodeWhole(std::string_view text, std::span<const Field> fields);

}  // namespace base::json
