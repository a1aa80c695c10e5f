#pragma once

// CHECK(cond): stops the fuzz run with the failed condition, so that libFuzzer keeps the input
// that broke a property. The message goes where sanitizer reports go, which stays open when a
// run closes standard error (-close_fd_mask=2) to silence the code's log lines.

#include <sanitizer/common_interface_defs.h>

#include <string>

#define CHECK(cond)                                                                      \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      __sanitizer_report_error_summary((std::string("check failed: ") + __FILE__ + ":" + \
                                        std::to_string(__LINE__) + ": " + #cond)         \
                                           .c_str());                                    \
      __builtin_trap();                                                                  \
    }                                                                                    \
  } while (0)
