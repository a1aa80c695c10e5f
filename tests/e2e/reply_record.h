#pragma once

// What the end-to-end tests receive is written down for the contract check
// (tests/contract/check.mjs): when QV_CONTRACT_RECORDS names a folder, every reply a
// Connection reads goes to a file of that folder as one JSON line, with the method and target
// of the request it answers, its status, its Content-Type and, for JSON and NDJSON replies,
// its body.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

// The method and target of one request a connection sent.
struct SentRequest {
  std::string method;
  std::string target;
};

// Follows the bytes a connection sends and finds the requests in them, so that each reply can
// be paired with the request it answers (also when requests are pipelined or sent in pieces).
// Bodies are skipped by their Content-Length or, when chunked, up to the last chunk.
class SentRequests {
 public:
  void Sent(std::string_view bytes);
  // The oldest request not yet answered; nullopt when none is known.
  std::optional<SentRequest> Answered();

 private:
  std::string pending_;       // bytes not yet taken apart
  size_t bodyLeft_ = 0;       // bytes of a body with Content-Length still to skip
  bool chunkedBody_ = false;  // a chunked body is being skipped
  std::deque<SentRequest> unanswered_;
};

// Replies are recorded only from the ports of programs under test (a banner was read from
// them), not from the stand-in servers some tests talk to.
void RecordRepliesFrom(int port);
bool RecordsRepliesFrom(int port);

// Writes one reply to the records, if they are kept: its status, its header fields (names in
// lower case, repeated fields joined by ", ", Set-Cookie by a line feed) and, only for JSON
// and NDJSON, its body.
void RecordReply(const std::optional<SentRequest>& request, int status,
                 const std::vector<std::pair<std::string, std::string>>& headers,
                 std::string_view body, bool headRequest);

}  // namespace e2e
