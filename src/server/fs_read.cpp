#include "server/fs_read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/path.h"
#include "http/file_responder.h"
#include "server/endpoint.h"
#include "server/fs_query.h"

namespace server {
namespace {

ApiError fsError(const char* op, const std::string& path, int err) {
  return {400, base::Error::FromErrno(op, path, err).Text()};
}

}  // namespace

void FSRead(http::ResponseWriter& w, const http::Request& r) {
  std::string path = r.QueryValue("path");
  if (path.empty()) {
    writeErr(w, 400, "path is required");
    return;
  }
  // Without O_NONBLOCK a named pipe with no writer would hold the request forever; it is
  // answered by the responder's 500 for files that cannot seek instead.
  base::UniqueFd file(base::OpenPath(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) {
    writeError(w, fsError("open", path, errno));
    return;
  }
  // Nothing but O_NONBLOCK was set among the status flags, so clearing them all is one call.
  ::fcntl(file.get(), F_SETFL, 0);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) {
    writeError(w, fsError("stat", path, errno));
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    writeErr(w, 400, "path is a directory");
    return;
  }
  w.header().Set("Content-Type", "application/octet-stream");
  // A browser that saves the reply proposes the file's own name, not "read".
  w.header().Set("Content-Disposition", contentDisposition(base::BaseName(path)));
  http::ServeContent(w, r, path, st.st_mtim.tv_sec, file.get());
}

}  // namespace server
