#pragma once

// Who may use the server. A request is judged by the name it is addressed to, by where the
// browser says it comes from (Fetch Metadata, else Origin and Referer) and by how it proves the
// access token: in the request itself, or through the cookie the browser adds on its own.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/request.h"

namespace server {

// Whether the request is addressed to a loopback name that no outside DNS can point anywhere
// else: 127.0.0.1, localhost or a name ending in .localhost (letter case ignored), with any
// port. A request without a Host is allowed only on HTTP/1.0. Everything else, among them a
// page of a rebound name that reaches the loopback address, is not.
bool HostAllowed(const http::Request& r);

// How the access guard in front of /api/ and /cgi-bin/ answers a request.
enum class Verdict {
  kAllowed,        // the token came with the request, or the cookie with a page's own request
  kCrossSite,      // sent by another site, or by an old browser on another origin's behalf
  kTokenRequired,  // opened from outside the browser (a link, a bookmark) with only the cookie
  kUnauthorised,   // neither the token nor a valid cookie
};

// How a request proves the access token.
enum class Proof {
  kNone,
  kHeader,  // the X-QuoVenk-Token header
  kQuery,   // the qv query parameter
  kBearer,  // Authorization: Bearer
  kBasic,   // Authorization: Basic, the token as the password
  kCookie,  // the browser's cookie
};

// The proof a request gives, and the user name that came with Basic credentials.
struct Credential {
  Proof proof = Proof::kNone;
  std::string user;
};

// Whether the request carries Fetch Metadata (any Sec-Fetch-* field): a browser made it. A
// browser may add Basic credentials it has kept on its own, so they count only like the cookie.
bool HasFetchMetadata(const http::Request& r);

// The WWW-Authenticate values a 401 carries: Bearer always; Basic as well for a request without
// Fetch Metadata (a program, which can answer it; a browser would open a login dialog).
std::vector<std::string> Challenges(const http::Request& r);

// Whether `name` is a cookie that holds an access token: "quovenk_host" or the cookie of an
// instance's port ("quovenk_host_8080"), of this instance or another.
bool IsTokenCookie(std::string_view name);

// A new access token: 16 bytes of the kernel's secure random source as 32 lower-case hex
// characters.
std::expected<std::string, base::Error> NewToken();

// One instance's credentials: its access token and the listening port that names its own
// cookie, so that instances on other ports of the same host keep their own.
class Access {
 public:
  // `port` 0: the instance has no cookie of its own name (only the shared "quovenk_host").
  Access(std::string token, int port);

  // Whether the request carries the token itself: the X-QuoVenk-Token header, else the qv
  // query parameter, else the Authorization field: "Bearer " credentials, or, on a request
  // without Fetch Metadata, "Basic " credentials with any user name and the token as the
  // password. The first non-empty source decides alone.
  bool TokenFromRequest(const http::Request& r) const;
  // How the request proves the token as the guard counts it: the request's own proof first,
  // then Basic credentials of a browser, then the cookie. kNone when it does not.
  Credential CredentialFromRequest(const http::Request& r) const;
  // Whether an Authorization value holds the token: as its credentials under any scheme, or as
  // the password of Basic credentials.
  bool CarriesToken(std::string_view authorization) const;
  // Whether `candidate` equals the token, compared over its whole length.
  bool Matches(std::string_view candidate) const;
  // Whether the browser's cookies hold the token: any cookie named after the port, or the
  // first well-formed "quovenk_host".
  bool CookieFromRequest(const http::Request& r) const;
  // The Set-Cookie values that hand the token to the browser: "quovenk_host", then the cookie
  // named after the port, both session cookies for Path=/, HttpOnly, SameSite=Lax.
  std::vector<std::string> Cookies() const;
  // The access guard's judgement of a request.
  Verdict Judge(const http::Request& r) const;

 private:
  // The proof the request itself gives (header, query, Authorization), or kNone.
  Credential requestProof(const http::Request& r) const;
  // Basic credentials whose password is the token; kNone otherwise.
  Credential basicProof(const http::Request& r) const;

  std::string token_;       // 32 lower-case hex characters
  std::string portCookie_;  // "quovenk_host_<port>"; empty without a port
};

}  // namespace server
