#include "server/cgi.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/path.h"
#include "http/cgi_gateway.h"
#include "server/endpoint.h"
#include "server/limits.h"
#include "server/shell.h"

namespace server {
namespace {

constexpr std::string_view kCGIPrefix = "/cgi-bin/";
constexpr std::string_view kNativeShell = "shell.py";

// The script that `path` (below `cgiDir`, in clean form) names: the path itself when it is no
// directory, else, when it goes on below a file, the first of its leading parts that is a
// regular file (programs that route by the rest of the path are served that way). Links are
// followed. Empty when there is none.
std::string scriptFile(const std::string& cgiDir, const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? "" : path;
  if (errno != ENOTDIR) return "";
  for (size_t slash = path.find('/', cgiDir.size() + 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (stat(prefix.c_str(), &st) != 0) return "";
    if (S_ISREG(st.st_mode)) return prefix;
    if (!S_ISDIR(st.st_mode)) return "";
  }
  return "";
}

void serveCGI(const std::string& root, http::ResponseWriter& w, const http::Request& r) {
  std::string_view script = r.path;
  if (script.size() >= kCGIPrefix.size() && script.starts_with(kCGIPrefix)) {
    script.remove_prefix(kCGIPrefix.size());
  }
  if (script.empty()) {
    writeErr(w, 404, "no cgi script specified");
    return;
  }
  // Cleaning "/" + the script part can never climb above that "/", so ".." elements stay
  // inside cgi-bin; what is left to refuse is the directory itself.
  const std::string cgiDir = base::JoinPath(root, "cgi-bin");
  const std::string scriptPath = base::JoinPath(cgiDir, base::CleanPath("/" + std::string(script)));
  // The built-in shell answers for every spelling of its name ("./shell.py", "shell.py%2F"),
  // so a file of that name in cgi-bin is never run.
  if (scriptPath == base::JoinPath(cgiDir, kNativeShell)) {
    NativeShell(root, w, r);
    return;
  }
  if (!scriptPath.starts_with(cgiDir + "/")) {
    writeErr(w, 403, "invalid cgi path");
    return;
  }
  // A NUL byte would cut the name short and examine another file.
  std::string file = base::HasNul(scriptPath) ? "" : scriptFile(cgiDir, scriptPath);
  // The built-in shell's name never runs a file, also with a path below it.
  if (file.empty() || file == base::JoinPath(cgiDir, kNativeShell)) {
    writeErr(w, 404, "cgi script not found: " + std::string(script));
    return;
  }
  // The script starts in cgi-bin, so a relative path would be resolved from there: execute
  // the file examined above through its absolute path.
  http::ServeCGI(w, r,
                 {.scriptPath = file,
                  .program = file.starts_with("/") ? "" : base::AbsPath(file).value_or(""),
                  .workingDir = cgiDir,
                  .chunkedBodyLimit = kCGIChunkedBodyLimit});
}

}  // namespace

http::Handler CGIEndpoint(std::string root) {
  return [root = std::move(root)](http::ResponseWriter& w, const http::Request& r) {
    serveCGI(root, w, r);
  };
}

}  // namespace server
