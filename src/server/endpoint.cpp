#include "server/endpoint.h"

#include <algorithm>

#include "base/log.h"

namespace server {
namespace {

// A reply of the API holds the page's data or the token: no cache keeps it.
void noStore(http::ResponseWriter& w) { w.header().Set("Cache-Control", "no-store"); }

}  // namespace

std::expected<void, std::string> readJSONBody(const http::Request& r, int64_t limit,
                                              std::span<const base::json::Field> fields) {
  if (limit >= 0) r.body.SetLimit(limit);
  // The declared length lets a large body land in one buffer.
  int64_t hint = r.contentLength > 0 ? r.contentLength : 0;
  if (limit >= 0) hint = std::min(hint, limit);
  auto text = base::json::ReadFirstValue([&](std::span<char> buf) { return r.body.Read(buf); },
                                         static_cast<size_t>(hint));
  if (!text) return std::unexpected(std::move(text.error()));
  return base::json::Decode(std::move(*text), fields);
}

void writeJSON(http::ResponseWriter& w, int status, const base::json::Writer& value) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // Written in two pieces rather than copied, since a reply can be large.
  if (!w.Write(value.str()) || !w.Write("\n")) {
    base::Log("quovenkHost: encode response: write failed");
  }
}

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  base::json::Writer j;
  j.BeginObject().Key("error").String(message).EndObject();
  writeJSON(w, status, j);
}

void writeError(http::ResponseWriter& w, const ApiError& e) { writeError(w, e.status, e.message); }

std::expected<void, ApiError> requirePost(const http::Request& r) {
  if (r.method == "POST") return {};
  return std::unexpected(ApiError{405, "POST required"});
}

http::Handler JSONEndpoint(Methods methods,
                           std::function<ApiResult(const http::Request&)> endpoint) {
  return
      [methods, endpoint = std::move(endpoint)](http::ResponseWriter& w, const http::Request& r) {
        noStore(w);
        if (methods == Methods::kPost) {
          if (auto post = requirePost(r); !post) {
            writeError(w, post.error());
            return;
          }
        }
        ApiResult reply = endpoint(r);
        if (!reply) {
          writeError(w, reply.error());
          return;
        }
        writeJSON(w, 200, *reply);
      };
}

http::Handler StreamingEndpoint(http::Handler endpoint) {
  return [endpoint = std::move(endpoint)](http::ResponseWriter& w, const http::Request& r) {
    noStore(w);
    endpoint(w, r);
  };
}

}  // namespace server
