#pragma once

// The shape every endpoint of /api/ has. A JSON endpoint is a function that returns its reply
// value or an ApiError; the wrappers here check the method, read the request record from the
// body, mark the reply as not to be stored, call the function and write what it returned.
// This is the one place where an endpoint's outcome becomes a status and a body.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "http/handler.h"

namespace server {

// Why an endpoint did not answer with its value: the reply's status and the text of its error
// object {"error": message}.
struct ApiError {
  int status = 400;
  std::string message;

  bool operator==(const ApiError&) const = default;
};

// The JSON value of a successful (200) reply.
using Reply = base::json::Writer;

// What a JSON endpoint returns.
using ApiResult = std::expected<Reply, ApiError>;

// Reads the first JSON value of the request body onto `fields`, reading at most `limit` body
// bytes (kNoBodyLimit, or any negative limit: none). Fails with the reader's error text.
std::expected<void, std::string> readJSONBody(const http::Request& r, int64_t limit,
                                              std::span<const base::json::Field> fields);

// Replies with `status` and the JSON value `value` followed by a newline, as
// Content-Type: application/json.
void writeJSON(http::ResponseWriter& w, int status, const base::json::Writer& value);

// Replies with `status` and the error object {"error": message}.
void writeError(http::ResponseWriter& w, int status, std::string_view message);

// The same, for an endpoint's ApiError.
void writeError(http::ResponseWriter& w, const ApiError& e);

// Which methods an endpoint answers.
enum class Methods {
  kAny,   // every method: the endpoint reads only the query
  kPost,  // POST only; others get 405 "POST required"
};

// An endpoint that reads what it needs from the request itself (the query, or a body it reads
// its own way). Its reply is never stored.
http::Handler JSONEndpoint(Methods methods,
                           std::function<ApiResult(const http::Request&)> endpoint);

// An endpoint that writes its reply as it goes (a file, a stream of output) instead of
// returning it; only the storing is settled here.
http::Handler StreamingEndpoint(http::Handler endpoint);

// Refuses every method but POST (405 "POST required").
std::expected<void, ApiError> requirePost(const http::Request& r);

// How a request record is read from a body.
struct BodyRules {
  int64_t limit;  // at most this many body bytes are read (kNoBodyLimit: no limit)
  // The error text for a body that cannot be read onto the record; empty: "invalid JSON: " and
  // the reader's text.
  std::string_view unreadable;
};

// Reads the request record of a POST from its JSON body. `Record` binds its members through
// `fields()`.
template <class Record>
std::expected<Record, ApiError> readRecord(const http::Request& r, BodyRules rules) {
  if (auto post = requirePost(r); !post) return std::unexpected(std::move(post.error()));
  Record record;
  const auto fields = record.fields();
  if (auto read = readJSONBody(r, rules.limit, fields); !read) {
    if (!rules.unreadable.empty()) {
      return std::unexpected(ApiError{400, std::string(rules.unreadable)});
    }
    return std::unexpected(ApiError{400, "invalid JSON: " + read.error()});
  }
  return record;
}

// The handler of an endpoint whose request record is the JSON body of a POST: `run` is called
// with the record and the request (for its cancellation).
template <class Record>
http::Handler BodyEndpoint(BodyRules rules,
                           std::function<ApiResult(Record&, const http::Request&)> run) {
  return JSONEndpoint(Methods::kAny,
                      [rules, run = std::move(run)](const http::Request& r) -> ApiResult {
                        auto record = readRecord<Record>(r, rules);
                        if (!record) return std::unexpected(std::move(record.error()));
                        return run(*record, r);
                      });
}

}  // namespace server
