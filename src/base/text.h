#pragma once

#include <string>
#include <string_view>

namespace base {

// A double-quoted, escaped form of `s` for messages: \", \\, \a \b \f \n \r \t \v, other
// control bytes and bytes that are not valid UTF-8 as \xNN, invisible characters beyond ASCII
// (C1 controls, other spaces, line separators, format and private-use characters) as \uNNNN or
// \UNNNNNNNN; printable UTF-8 as it is.
std::string Quote(std::string_view s);

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// `s` without the bytes of `set` at either end.
std::string_view Trim(std::string_view s, std::string_view set);

// `s` without blanks (spaces and tabs) at either end: the optional white space around HTTP
// header values and their parts.
inline std::string_view TrimBlanks(std::string_view s) { return Trim(s, " \t"); }

// `s` with every character mapped to its lower-case form (Unicode-aware). Bytes that are not
// valid UTF-8 become U+FFFD.
std::string ToLower(std::string_view s);

// Whether `a` and `b` are equal when letter case is ignored (Unicode-aware).
bool EqualFold(std::string_view a, std::string_view b);

// `c` in lower case when it is one of the ASCII letters A-Z; any other byte as it is.
inline char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `a` and `b` are equal when the case of the ASCII letters A-Z is ignored; every other
// byte must match exactly. For protocol names (header fields, host names, schemes), where wider
// folding could match a name that peers treat as another.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Decodes one UTF-8 character at s[i]. Returns the code point and sets `len` to the bytes it
// took; for an invalid or truncated sequence returns U+FFFD with len 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len);

// Appends the UTF-8 encoding of `c` to `out`.
void AppendRune(std::string& out, char32_t c);

// `s` with every byte but ASCII letters, digits and the bytes of `keep` written as "%XX"
// (upper-case hex digits).
std::string PercentEncode(std::string_view s, std::string_view keep);

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// The length of `s` without a UTF-8 sequence at its end that is cut short but that more bytes
// could still complete (at most 3 bytes are left off); s.size() when there is none. Text cut
// there never splits a character.
size_t CompleteUtf8Length(std::string_view s);

}  // namespace base
