#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace test_support {

// A fresh directory under the temporary folder, removed with everything in it when the object
// goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(std::string_view name) const;
  // Writes `content` to the file `name` below the directory with exactly `mode`, creating the
  // folders on the way; returns its path. Throws when the file cannot be written.
  std::string Write(std::string_view name, std::string_view content, mode_t mode = 0644) const;

 private:
  std::string path_;
};

}  // namespace test_support
