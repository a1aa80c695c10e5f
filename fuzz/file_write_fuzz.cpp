// File writes read two ways, the body decoded as it arrives and the body read whole: the same
// outcome and the same files after, for any body and any way it is cut into reads.
//
// Input: one control byte, then the body. Control bits 0-5 give the most bytes one read hands
// out (1..64, or no limit when all are set). Bodies that could name a file outside the working
// folder (a "/" or its \u escape anywhere) are skipped: every path stays a plain name in a
// fresh folder.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "check.h"
#include "server/fs_write.h"

namespace {

// Names and contents of the files in the working folder (never more than one level: paths
// hold no "/"; made folders list as "name/").
std::vector<std::string> snapshot() {
  std::vector<std::string> out;
  DIR* d = opendir(".");
  if (d == nullptr) return {"<cannot list>"};
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out.push_back(name + "/");
      continue;
    }
    std::ifstream in(name, std::ios::binary);
    out.push_back(name + "=" + std::string(std::istreambuf_iterator<char>(in), {}));
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string folder(int way) {
  return "/tmp/qv-fuzz-write-" + std::to_string(getpid()) + "-" + std::to_string(way);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = (data[0] & 63) == 63 ? SIZE_MAX : (data[0] & 63) + 1;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  for (std::string_view unsafe : {"/", "u002f", "u002F"}) {
    if (body.find(unsafe) != std::string::npos) return 0;
  }
  static const std::string base = [] {
    char* cwd = getcwd(nullptr, 0);
    std::string s = cwd != nullptr ? cwd : "/";
    free(cwd);
    return s;
  }();
  server::FileWriteOutcome outcome[2];
  std::vector<std::string> files[2];
  for (int way = 0; way < 2; ++way) {
    std::string dir = folder(way);
    (void)base::RemoveAll(dir);
    CHECK(mkdir(dir.c_str(), 0700) == 0);
    CHECK(chdir(dir.c_str()) == 0);
    std::ofstream("old") << "old content";
    size_t at = 0;
    auto read = [&](std::span<char> buf) -> std::expected<size_t, std::string> {
      size_t n = std::min({buf.size(), piece, body.size() - at});
      std::memcpy(buf.data(), body.data() + at, n);
      at += n;
      return n;
    };
    outcome[way] = server::WriteFileFromBody(
        read, body.size(),
        way == 0 ? server::WriteReading::kStreaming : server::WriteReading::kWhole);
    files[way] = snapshot();
    CHECK(chdir(base.c_str()) == 0);
    (void)base::RemoveAll(dir);
  }
  CHECK(outcome[0] == outcome[1]);
  CHECK(files[0] == files[1]);
  return 0;
}
