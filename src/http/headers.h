#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// "content-type" -> "Content-Type": each dash-separated word capitalised, the rest lower case.
// Names that are not valid header tokens are returned unchanged.
std::string CanonicalName(std::string_view name);

// Whether `name` is a non-empty HTTP token (RFC 9110 tchar).
bool IsToken(std::string_view name);

// `s` without the optional white space (blanks and tabs) that may surround a field value or
// the items of a list.
std::string_view TrimOWS(std::string_view s);

// Header fields in the order they were added. Names compare without regard to case and are
// stored in canonical form.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when it is absent.
  std::string_view Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string value);
  // Adds one more value of `name`.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  // Room for `n` fields, so that adding them does not move the others.
  void Reserve(size_t n) { fields_.reserve(n); }
  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace http
