#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace base {

// Writes one line to standard error, prefixed with the local date and time
// ("2024/05/01 14:03:09 "). A newline is added unless the message ends in one.
// Safe to call from any thread: writers are serialised by one lock.
void Log(std::string_view message);

// The text a printf-style format and its arguments make.
std::string VFormat(const char* format, va_list args);

// printf-style form of Log.
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace base
