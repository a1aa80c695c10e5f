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

}  // namespace

bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!kTokenChar[c]) return false;
  }
  return true;
}

std::string CanonicalName(std::string_view name) {
  // One pass: each letter is set to its case as it is copied; a name that turns out not to be
  // a token is given back as it came.
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (!kTokenChar[static_cast<unsigned char>(c)]) return std::string(name);
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
    upper = c == '-';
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
