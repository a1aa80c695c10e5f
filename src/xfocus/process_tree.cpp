#include "xfocus/process_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "base/fd.h"

namespace xfocus {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Moves `s` past leading white space and returns the field that follows (empty at the end).
std::string_view nextField(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) i++;
  size_t j = i;
  while (j < s.size() && !isSpace(s[j])) j++;
  std::string_view field = s.substr(i, j - i);
  s.remove_prefix(j);
  return field;
}

}  // namespace

int64_t parentPidFromStat(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return 0;
  std::string_view rest = stat.substr(close + 1);
  std::string_view state = nextField(rest);
  std::string_view parent = nextField(rest);
  if (state.empty() || parent.empty()) return 0;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(parent.data(), parent.data() + parent.size(), value);
  if (ec != std::errc() || end != parent.data() + parent.size()) return 0;
  return value;
}

int64_t parentPid(int64_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  std::string text;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return parentPidFromStat(text);
}

}  // namespace xfocus
