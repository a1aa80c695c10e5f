#include "server/fs_copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <expected>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/file_copy.h"
#include "base/file_replacement.h"
#include "base/fs.h"
#include "server/fs_path_request.h"

namespace server {
namespace {

constexpr std::string_view kPathsRequired = "from and to are required";

base::Error copyError(const std::string& from, const std::string& to, int err) {
  base::Error e = base::Error::FromErrno("copy", from, err);
  e.path2 = to;
  return e;
}

// Copies the file `from` (a link followed) over `to` through a replacement, so a copy that
// fails leaves `to` as it was. Returns the bytes copied.
std::expected<uint64_t, base::Error> copyFile(const std::string& from, const std::string& to,
                                              bool noReplace) {
  auto in = base::OpenWithoutBlocking(from, O_RDONLY | O_CLOEXEC);
  if (!in) return std::unexpected(copyError(from, to, in.error().errnum));
  struct stat st;
  if (::fstat(in->get(), &st) != 0) return std::unexpected(copyError(from, to, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(copyError(from, to, EISDIR));
  // A pipe or a device has no end to copy up to.
  if (!S_ISREG(st.st_mode)) return std::unexpected(copyError(from, to, EINVAL));
  struct stat toSt;
  if (::stat(to.c_str(), &toSt) == 0 && S_ISDIR(toSt.st_mode)) {
    return std::unexpected(copyError(from, to, EISDIR));
  }
  auto out = base::FileReplacement::Open(to, {.createMode = static_cast<mode_t>(st.st_mode & 07777),
                                              .stageInPlace = true,
                                              .noReplace = noReplace,
                                              .mode = static_cast<mode_t>(st.st_mode & 07777),
                                              .modTime = st.st_mtim});
  if (!out) {
    if (base::PreconditionFailed(out.error())) return std::unexpected(copyError(from, to, EEXIST));
    return std::unexpected(out.error());
  }
  if (auto copied = out->CopyFrom(in->get(), from); !copied) return std::unexpected(copied.error());
  if (auto done = out->Commit(); !done) {
    if (base::PreconditionFailed(done.error())) {
      return std::unexpected(copyError(from, to, EEXIST));
    }
    return std::unexpected(done.error());
  }
  return out->written();
}

ApiResult copyRequest(fsPathRequest& req, const http::Request& r) {
  if (req.From.empty() || req.To.empty()) {
    return std::unexpected(ApiError{400, std::string(kPathsRequired)});
  }
  base::json::Writer j;
  struct stat st;
  if (req.Recursive && ::stat(req.From.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    auto tree = base::CopyTree(req.From, req.To, r.cancel);
    if (!tree) return std::unexpected(ApiError{400, tree.error().Text()});
    j.BeginObject().Key("bytes").Int(static_cast<int64_t>(tree->bytes));
    j.Key("from").String(req.From);
    if (!tree->skipped.empty()) {
      j.Key("skipped").BeginArray();
      for (const std::string& s : tree->skipped) j.String(s);
      j.EndArray();
    }
    j.Key("to").String(req.To).EndObject();
    return j;
  }
  auto copied = copyFile(req.From, req.To, req.NoReplace);
  if (!copied) return std::unexpected(ApiError{400, copied.error().Text()});
  j.BeginObject()
      .Key("bytes")
      .Int(static_cast<int64_t>(*copied))
      .Key("from")
      .String(req.From)
      .Key("to")
      .String(req.To)
      .EndObject();
  return j;
}

}  // namespace

http::Handler FSCopyEndpoint() {
  return BodyEndpoint<fsPathRequest>(pathBody(kPathsRequired), copyRequest);
}

}  // namespace server
