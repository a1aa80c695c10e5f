#include "base/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace base {
namespace {
std::mutex logMutex;
thread_local const LogScope* currentScope = nullptr;
thread_local const std::string* currentAbout = nullptr;
}  // namespace

LogScope::LogScope(std::string about) : about_(std::move(about)), outer_(currentScope) {
  currentScope = this;
  currentAbout = &about_;
}

LogScope::~LogScope() {
  currentScope = outer_;
  currentAbout = outer_ != nullptr ? &outer_->about_ : nullptr;
}

void Log(std::string_view message) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char prefix[32];
  size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line += message;
  if (line.back() == '\n') line.pop_back();
  if (currentAbout != nullptr) line += " (" + *currentAbout + ")";
  line += '\n';
  std::lock_guard lock(logMutex);
  // One write per line so that lines from other processes sharing the stream do not interleave.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
}

std::string VFormat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

void Logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  Log(text);
}

}  // namespace base
