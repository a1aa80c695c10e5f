#include "http/headers.h"

#include <strings.h>

namespace http {
namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

std::string CanonicalName(std::string_view name) {
  std::string out(name);
  if (!IsToken(name)) return out;
  // Most names arrive in canonical form already.
  bool canonical = true;
  bool upperNext = true;
  for (char c : name) {
    if ((upperNext && c >= 'a' && c <= 'z') || (!upperNext && c >= 'A' && c <= 'Z')) {
      canonical = false;
      break;
    }
    upperNext = c == '-';
  }
  if (canonical) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (sameName(k, name)) return v;
  }
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (sameName(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& field : fields_) {
    if (sameName(field.first, name)) return true;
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
  std::erase_if(fields_, [&](const Field& f) { return sameName(f.first, name); });
}

}  // namespace http
