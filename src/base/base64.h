#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Decodes base64 that arrives in pieces, exactly as DecodeBase64 decodes the whole input: the
// same bytes, and the same error with the same offset. Bytes are handed out as soon as their
// quantum is complete; those of a final padded quantum only at Finish.
// Appends `bytes` to `out` as standard base64 with padding (RFC 4648).
void AppendBase64(std::string& out, std::string_view bytes);

class Base64Decoder {
 public:
  // With KeepText (before the first Feed) the decoder also notes what it needs to give the input
  // back from the decoded bytes: where the line breaks were, and the characters from the first
  // quantum that was not four alphabet characters onward (the padding, or whatever failed).
  void KeepText() { keep_ = true; }

  // Decodes the next piece of input, appending whole bytes to `out`. After an error the rest is
  // only counted (and noted, with KeepText).
  void Feed(std::string_view in, std::string& out);
  // The end of the input: appends the last bytes to `out`, or returns the error
  // ("illegal base64 data at input byte N").
  std::expected<void, Error> Finish(std::string& out);

  // The input again, with KeepText, after Finish: `decoded` holds at least the bytes handed out
  // from whole quanta (the first clean() bytes).
  std::string Text(std::string_view decoded) const;
  // Bytes handed out from whole quanta of four alphabet characters, before anything else.
  uint64_t clean() const { return clean_; }

 private:
  enum class Phase { kQuanta, kSecondPad, kTrailing, kFailed };
  void fail(uint64_t offset);
  void startTail(unsigned char c);

  Phase phase_ = Phase::kQuanta;
  uint8_t q_[4] = {0, 0, 0, 0};  // values of the quantum being read
  char raw_[4] = {0, 0, 0, 0};   // its characters
  int have_ = 0;                 // characters of it read
  int got_ = 0;                  // characters before the padding of the last quantum
  uint64_t offset_ = 0;          // characters fed so far, line breaks included
  uint64_t clean_ = 0;
  std::optional<uint64_t> bad_;  // offset of the error
  bool keep_ = false;
  std::vector<uint64_t> breaks_;  // with KeepText: offset << 1 | (1 for "\r")
  std::string tail_;              // with KeepText: the characters after the clean part
};

}  // namespace base
