#pragma once

// Files and text for tests: whole-file reads and writes, and test data with a placeholder.

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace test_support {

// Writes `content` to `path` with exactly `mode` (whatever the umask), creating missing parent
// folders. Throws when the file cannot be written, which fails the test.
void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644);

// The whole content of `path`; nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);

// The process id a test's command wrote to `path`; 0 while it is not there.
pid_t ReadPid(const std::string& path);

// The names of the entries in the folder `dir` ("." and ".." left out); empty when it cannot be
// read.
std::set<std::string> NamesIn(const std::string& dir);

// The permission bits of `path` (links not followed); 0 when it is missing.
mode_t ModeOf(const std::string& path);

// `text` with every `placeholder` replaced by `value` (a test's folder in its table of cases).
std::string Expand(std::string_view text, std::string_view placeholder, std::string_view value);

}  // namespace test_support
