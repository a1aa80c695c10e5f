#pragma once

#include <cstdint>
#include <string_view>

namespace xfocus {

// The parent process id in the text of a /proc/<pid>/stat file: the second field after the last
// ")" (the process name before it is in parentheses and may hold blanks and ")"). 0 when the
// text has no ")", too few fields or a parent field that is not a decimal integer.
int64_t parentPidFromStat(std::string_view stat);

// The parent process id of process `pid`, read from /proc/<pid>/stat; 0 when it cannot be read
// or parsed.
int64_t parentPid(int64_t pid);

}  // namespace xfocus
