#pragma once

#include <functional>
#include <string>

namespace test_support {

// Runs `fn` in a forked child and returns the text it returned, so that a test can change
// process-wide settings (resource limits, signal dispositions) without touching the test
// process. The child ends right after; "pipe failed" when no pipe could be made.
std::string InChild(const std::function<std::string()>& fn);

}  // namespace test_support
