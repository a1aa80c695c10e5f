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
    writeError(w, 400, "path is required");
    return;
  }
  // Opened without waiting: a named pipe with no writer would hold the request forever; it is
  // answered by the responder's 500 for files that cannot seek instead.
  auto opened = base::OpenWithoutBlocking(path, O_RDONLY | O_CLOEXEC);
  if (!opened) {
    writeError(w, fsError("open", path, opened.error().errnum));
    return;
  }
  base::UniqueFd file = std::move(*opened);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) {
    writeError(w, fsError("stat", path, errno));
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    writeError(w, 400, "path is a directory");
    return;
  }
  w.header().Set("Content-Type", "application/octet-stream");
  // A browser that saves the reply proposes the file's own name, not "read".
  w.header().Set("Content-Disposition", contentDisposition(base::BaseName(path)));
  http::ServeContent(w, r, path, st.st_mtim.tv_sec, file.get());
}

}  // namespace server
