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

// While it lives, every line the constructing thread logs ends with " (" + `about` + ")": the
// connection names the request it is answering, so that a line about a failed request says
// which one. Scopes nest; the innermost one counts.
class LogScope {
 public:
  explicit LogScope(std::string about);
  ~LogScope();
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

 private:
  std::string about_;
  const LogScope* outer_;
};

}  // namespace base
