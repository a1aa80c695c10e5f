#pragma once

// Random names and tokens from the kernel's random source.

#include <cstddef>
#include <expected>
#include <string>

#include "base/error.h"

namespace base {

// `byteCount` random bytes from getrandom(2) as 2 * `byteCount` lower-case hex digits. Waits,
// once after boot, until the kernel's source is seeded. Fails with the "getrandom" error when
// the kernel gives none.
std::expected<std::string, Error> RandomHex(size_t byteCount);

}  // namespace base
