#include "server/cgi.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "http/cgi_gateway.h"
#include "locate/locate.h"
#include "server/endpoint.h"
#include "server/limits.h"
#include "server/shell.h"

namespace server {
namespace {

constexpr std::string_view kCGIPrefix = "/cgi-bin/";
constexpr std::string_view kNativeShell = "shell.py";
// The query member that carries the token.
constexpr std::string_view kTokenParameter = "qv";

// The name of the user the server runs as; its number when it has no name.
std::string serverUser() {
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(geteuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name[0] != '\0') {
    return found->pw_name;
  }
  return std::to_string(geteuid());
}

// What the script may learn of the request's credentials, and what of the request it must not
// see: the token in no form reaches it.
void describeCredentials(const Access& access, const std::string& user, const http::Request& r,
                         http::CgiOptions& options) {
  Credential credential = access.CredentialFromRequest(r);
  switch (credential.proof) {
    case Proof::kNone:
      break;
    case Proof::kHeader:
    case Proof::kQuery:
    case Proof::kBearer:
      options.authType = "Bearer";
      break;
    case Proof::kBasic:
      options.authType = "Basic";
      break;
    case Proof::kCookie:
      options.authType = "Cookie";
      break;
  }
  if (credential.proof != Proof::kNone) {
    options.remoteUser = credential.user.empty() ? user : credential.user;
  }
  options.hiddenHeaders = {"X-QuoVenk-Token"};
  for (std::string_view auth : r.headers.Values("Authorization")) {
    if (access.CarriesToken(auth)) {
      options.hiddenHeaders.push_back("Authorization");
      break;
    }
  }
  options.hiddenCookie = IsTokenCookie;
  options.hiddenQueryMember = kTokenParameter;
}

// The script that `path` (below `cgiDir`, in clean form) names: the path itself when it is no
// directory, else, when it goes on below a file, the first of its leading parts that is a
// regular file (programs that route by the rest of the path are served that way). Links are
// followed. Empty when there is none; `mode` is then left alone, else set to the script's.
std::string scriptFile(const std::string& cgiDir, const std::string& path, mode_t& mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "";
    mode = st.st_mode;
    return path;
  }
  if (errno != ENOTDIR) return "";
  for (size_t slash = path.find('/', cgiDir.size() + 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (stat(prefix.c_str(), &st) != 0) return "";
    if (S_ISREG(st.st_mode)) {
      mode = st.st_mode;
      return prefix;
    }
    if (!S_ISDIR(st.st_mode)) return "";
  }
  return "";
}

// What the endpoint holds for every request.
struct CGISettings {
  std::string root;          // the application folder, as settled
  std::string absoluteRoot;  // the same made absolute, for PATH_TRANSLATED
  Access access;
  std::string user;  // the server's user name, for REMOTE_USER
};

void serveCGI(const CGISettings& settings, http::ResponseWriter& w, const http::Request& r) {
  const std::string& root = settings.root;
  std::string_view script = r.path;
  if (script.size() >= kCGIPrefix.size() && script.starts_with(kCGIPrefix)) {
    script.remove_prefix(kCGIPrefix.size());
  }
  if (script.empty()) {
    writeError(w, 404, "no cgi script specified");
    return;
  }
  // Cleaning "/" + the script part can never climb above that "/", so ".." elements stay
  // inside cgi-bin; what is left to refuse is the directory itself.
  const std::string cgiDir = base::JoinPath(root, "cgi-bin");
  const std::string cleanPart = base::CleanPath("/" + std::string(script));
  const std::string scriptPath = base::JoinPath(cgiDir, cleanPart);
  // The built-in shell answers for every spelling of its name ("./shell.py", "shell.py%2F"),
  // so a file of that name in cgi-bin is never run.
  if (scriptPath == base::JoinPath(cgiDir, kNativeShell)) {
    NativeShell(root, w, r);
    return;
  }
  if (!scriptPath.starts_with(cgiDir + "/")) {
    writeError(w, 403, "invalid cgi path");
    return;
  }
  // A NUL byte would cut the name short and examine another file.
  mode_t mode = 0;
  std::string file = base::HasNul(scriptPath) ? "" : scriptFile(cgiDir, scriptPath, mode);
  // The built-in shell's name never runs a file, also with a path below it.
  if (file.empty() || file == base::JoinPath(cgiDir, kNativeShell)) {
    writeError(w, 404, "cgi script not found: " + std::string(script));
    return;
  }
  // A script copied into cgi-bin after start is made executable now, by the rule used at start;
  // one that every user may run already is left as it is without opening it again.
  if (std::string_view name = std::string_view(file).substr(cgiDir.size() + 1);
      (mode & 0111) != 0111 && name.find('/') == std::string_view::npos) {
    auto made = locate::MakeScriptExecutable(root, name);
    if (!made) {
      base::Log("cgi: could not make the script executable: " + made.error().Text());
    } else if (*made == locate::ScriptMode::kMadeExecutable) {
      base::Log("cgi: made " + file + " executable");
    }
  }
  // SCRIPT_NAME names the script as the cleaned path does; PATH_INFO is the rest of that
  // path, with the trailing slash the request gave.
  std::string pathInfo = scriptPath.substr(file.size());
  if (script.ends_with('/') && cleanPart != "/") pathInfo += "/";
  http::CgiOptions options{
      .scriptPath = file,
      // The script starts in cgi-bin, so a relative path would be resolved from there: execute
      // the file examined above through its absolute path.
      .program = file.starts_with("/") ? "" : base::AbsPath(file).value_or(""),
      .workingDir = cgiDir,
      .scriptName =
          std::string(kCGIPrefix.substr(0, kCGIPrefix.size() - 1)) + file.substr(cgiDir.size()),
      .pathInfo = pathInfo,
      .pathTranslated = pathInfo.empty() ? "" : settings.absoluteRoot + pathInfo,
      .chunkedBodyLimit = kCGIChunkedBodyLimit,
  };
  describeCredentials(settings.access, settings.user, r, options);
  http::ServeCGI(w, r, options);
}

}  // namespace

http::Handler CGIEndpoint(std::string root, Access access) {
  std::string absoluteRoot = base::AbsPath(root).value_or(root);
  auto settings = std::make_shared<const CGISettings>(CGISettings{
      .root = std::move(root),
      .absoluteRoot = std::move(absoluteRoot),
      .access = std::move(access),
      .user = serverUser(),
  });
  return [settings](http::ResponseWriter& w, const http::Request& r) { serveCGI(*settings, w, r); };
}

}  // namespace server
