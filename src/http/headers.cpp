#include "http/headers.h"

#include <array>

#include "base/text.h"

namespace http {
namespace {

// The bytes a token may hold (RFC 9110: letters, digits and !#$%&'*+-.^_`|~), looked up
// rather than tested one by one: every header name of every request and reply passes here.
constexpr std::array<bool, 256> kTokenChar = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 32] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// A token's byte as a canonical name writes it at the start of a word (upper case) and inside
// one (lower case); 0 for a byte no token holds.
constexpr std::array<char, 256> caseTable(bool upper) {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (!kTokenChar[c]) continue;
    int mapped = c;
    if (upper && c >= 'a' && c <= 'z') mapped = c - 32;
    if (!upper && c >= 'A' && c <= 'Z') mapped = c + 32;
    t[c] = static_cast<char>(mapped);
  }
  return t;
}
constexpr std::array<char, 256> kAfterDash = caseTable(true);
constexpr std::array<char, 256> kInWord = caseTable(false);

}  // namespace

bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!kTokenChar[c]) return false;
  }
  return true;
}

std::string CanonicalName(std::string_view name) {
  // One pass: each byte is looked up in the table for its place (after a dash or not) as it is
  // copied; a name that turns out not to be a token is given back as it came.
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const char mapped =
        upper ? kAfterDash[static_cast<unsigned char>(c)] : kInWord[static_cast<unsigned char>(c)];
    if (mapped == 0) {
      out.assign(name);
      return out;
    }
    c = mapped;
    upper = mapped == '-';
  }
  return out;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldAscii(k, name)) return v;
  }
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldAscii(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& field : fields_) {
    if (base::EqualFoldAscii(field.first, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(CanonicalName(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(CanonicalName(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFoldAscii(f.first, name); });
}

std::string_view TrimOWS(std::string_view s) { return base::TrimBlanks(s); }

}  // namespace http
