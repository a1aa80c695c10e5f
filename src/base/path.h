#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The shortest path equivalent to `path` by purely lexical processing: runs of slashes become
// one, "." elements go, ".." removes the element before it (never above "/"), no trailing
// slash except for "/". An empty result is ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);

// Everything but the last element, cleaned ("." when there is no slash).
std::string DirName(std::string_view path);

// The last element, trailing slashes removed; "/" for a path of slashes, "." for "".
std::string BaseName(std::string_view path);

// Made absolute against the current working directory and cleaned. Fails ("getwd: ...") when
// a relative path meets a working directory that cannot be found.
std::expected<std::string, Error> AbsPath(std::string_view path);

// Whether `path` holds a NUL byte. Such a path names no file: handed to the system as a C
// string it would stop at the NUL and name another one, so it is refused with EINVAL instead.
inline bool HasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace base
