#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Decodes standard base64 with padding (RFC 4648: A-Z a-z 0-9 + /, "=" padding). Carriage
// returns and line feeds anywhere are skipped. Bits below the last encoded byte need not be
// zero.
//
// The input is read in quanta of four characters (not counting skipped line breaks). On bad
// input the error (an Error::Message) is "illegal base64 data at input byte N", where N is:
// - for a character outside the alphabet (or "=" as a quantum's first or second character), its
//   own offset: "%%%" gives 0, "a===" gives 1;
// - for input that ends inside a quantum, the input length less the characters of that
//   quantum read, line breaks not counted: "aGk" gives 0, "aGVsbG8" gives 4;
// - for a quantum "xx=" that ends without its second "=", the input length ("aG=" gives 3), and
//   for one followed by another character instead, the offset of its first "=" ("aG=x" gives 2);
// - for anything but line breaks after padding, the offset of that character ("aGk=x" gives 4).
std::expected<std::string, Error> DecodeBase64(std::string_view in);

// The same, decoding `text` into itself (no second buffer for large content). On failure the
// content of `text` is unspecified.
std::expected<void, Error> DecodeBase64InPlace(std::string& text);

// Appends `bytes` to `out` as standard base64 with padding (RFC 4648).
void AppendBase64(std::string& out, std::string_view bytes);

}  // namespace base
