#pragma once

#include <string>

namespace base {

// The system's description of an errno value in lower case ("no such file or directory").
std::string ErrnoText(int errnum);

// A failed operation. Keeps the operation word, its subject path(s) and errno, or a plain
// message, and prints as "op path: description" (or "op a b: description" for two paths).
struct Error {
  std::string op;      // the failed operation ("open", "mkdir", "fork/exec"); may be empty
  std::string path;    // its subject; may be empty
  std::string path2;   // the second path of a two-path operation such as rename
  int errnum = 0;      // errno; 0 when `detail` describes the failure
  std::string detail;  // description used when errnum is 0

  static Error FromErrno(std::string op, std::string path, int errnum);
  static Error Message(std::string text);

  // The printed form.
  std::string Text() const;
};

}  // namespace base
