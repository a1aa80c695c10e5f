#include "server/access.h"

#include <algorithm>
#include <optional>

#include "base/base64.h"
#include "base/random.h"
#include "base/text.h"

namespace server {
namespace {

constexpr std::string_view kCookieName = "quovenk_host";
constexpr std::string_view kCookieAttributes = "; Path=/; HttpOnly; SameSite=Lax";
constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kBasic = "Basic ";

// Whether `a` and `b` are equal, looking at every byte whatever the first difference.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// A host and port as a Host header or a URL's authority names them.
struct Authority {
  std::string_view name;
  std::string_view port;  // digits; "80" when none was given
};

// Splits "name[:port]". A bracketed address, user information or a port that is not digits
// gives nothing: none of them names this server.
std::optional<Authority> parseAuthority(std::string_view text) {
  if (text.empty() || text.front() == '[' || text.find('@') != std::string_view::npos) {
    return std::nullopt;
  }
  size_t colon = text.find(':');
  Authority a{text.substr(0, colon), "80"};
  if (colon != std::string_view::npos) {
    std::string_view port = text.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    if (!port.empty()) a.port = port;
  }
  if (a.name.empty()) return std::nullopt;
  return a;
}

bool loopbackName(std::string_view name) {
  constexpr std::string_view kSuffix = ".localhost";
  if (base::EqualFoldAscii(name, "127.0.0.1") || base::EqualFoldAscii(name, "localhost"))
    return true;
  return name.size() > kSuffix.size() &&
         base::EqualFoldAscii(name.substr(name.size() - kSuffix.size()), kSuffix);
}

// Whether `url`, an Origin value or a Referer, has the origin "http://" and the request's own
// Host. "null", other schemes and other authorities do not.
bool sameOrigin(std::string_view url, std::string_view host) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() ||
      !base::EqualFoldAscii(url.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  url.remove_prefix(kScheme.size());
  auto theirs = parseAuthority(url.substr(0, url.find_first_of("/?#")));
  auto ours = parseAuthority(host);
  return theirs && ours && base::EqualFoldAscii(theirs->name, ours->name) &&
         theirs->port == ours->port;
}

bool isCookieOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) ||
         (c >= 0x3C && c <= 0x5B) || (c >= 0x5D && c <= 0x7E) || c == ' ' || c == ',';
}

// The values of the well-formed cookies called `name` in the request's Cookie headers, in
// the order sent; quotes around a value are dropped.
std::vector<std::string_view> cookies(const http::Request& r, std::string_view name) {
  std::vector<std::string_view> found;
  for (std::string_view line : r.headers.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = base::TrimBlanks(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (std::all_of(value.begin(), value.end(),
                      [](char c) { return isCookieOctet(static_cast<unsigned char>(c)); })) {
        found.push_back(value);
      }
    }
  }
  return found;
}

// The user name and password of "Basic " credentials; nullopt for another scheme or credentials
// that are not base64 of "user:password".
std::optional<std::pair<std::string, std::string>> basicCredentials(std::string_view auth) {
  if (!auth.starts_with(kBasic)) return std::nullopt;
  auto decoded = base::DecodeBase64(base::TrimBlanks(auth.substr(kBasic.size())));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace

bool HasFetchMetadata(const http::Request& r) {
  for (const auto& [name, unused] : r.headers.fields()) {
    if (name.size() > 10 &&
        base::EqualFoldAscii(std::string_view(name).substr(0, 10), "Sec-Fetch-")) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> Challenges(const http::Request& r) {
  std::vector<std::string> out = {"Bearer realm=\"quovenkHost\""};
  if (!HasFetchMetadata(r)) out.push_back("Basic realm=\"quovenkHost\"");
  return out;
}

bool IsTokenCookie(std::string_view name) {
  if (!name.starts_with(kCookieName)) return false;
  std::string_view rest = name.substr(kCookieName.size());
  if (rest.empty()) return true;
  return rest.size() > 1 && rest.front() == '_' &&
         std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool HostAllowed(const http::Request& r) {
  if (r.host.empty()) return r.versionMinor == 0;
  auto a = parseAuthority(r.host);
  return a && loopbackName(a->name);
}

Access::Access(std::string token, int port)
    : token_(std::move(token)),
      portCookie_(port > 0 ? std::string(kCookieName) + "_" + std::to_string(port) : "") {}

bool Access::Matches(std::string_view candidate) const {
  return !candidate.empty() && constantTimeEqual(candidate, token_);
}

Credential Access::requestProof(const http::Request& r) const {
  if (std::string_view header = r.headers.Get("X-QuoVenk-Token"); !header.empty()) {
    return {Matches(header) ? Proof::kHeader : Proof::kNone, ""};
  }
  if (std::string query = r.QueryValue("qv"); !query.empty()) {
    return {Matches(query) ? Proof::kQuery : Proof::kNone, ""};
  }
  std::string_view auth = r.headers.Get("Authorization");
  if (auth.starts_with(kBearer)) {
    return {Matches(auth.substr(kBearer.size())) ? Proof::kBearer : Proof::kNone, ""};
  }
  if (!HasFetchMetadata(r)) return basicProof(r);
  return {};
}

Credential Access::basicProof(const http::Request& r) const {
  auto basic = basicCredentials(r.headers.Get("Authorization"));
  if (!basic || !Matches(basic->second)) return {};
  return {Proof::kBasic, basic->first};
}

bool Access::TokenFromRequest(const http::Request& r) const {
  return requestProof(r).proof != Proof::kNone;
}

Credential Access::CredentialFromRequest(const http::Request& r) const {
  if (Credential c = requestProof(r); c.proof != Proof::kNone) return c;
  if (HasFetchMetadata(r)) {
    if (Credential c = basicProof(r); c.proof != Proof::kNone) return c;
  }
  if (CookieFromRequest(r)) return {Proof::kCookie, ""};
  return {};
}

bool Access::CarriesToken(std::string_view authorization) const {
  if (auto basic = basicCredentials(authorization); basic && Matches(basic->second)) return true;
  size_t blank = authorization.find(' ');
  std::string_view credentials =
      blank == std::string_view::npos ? authorization : authorization.substr(blank + 1);
  return Matches(base::TrimBlanks(credentials));
}

bool Access::CookieFromRequest(const http::Request& r) const {
  // Another page of the host can set a cookie of either name (cookies ignore ports), and its
  // may come first; only the shared name keeps its first-one-counts rule.
  if (!portCookie_.empty()) {
    for (std::string_view value : cookies(r, portCookie_)) {
      if (Matches(value)) return true;
    }
  }
  std::vector<std::string_view> shared = cookies(r, kCookieName);
  return !shared.empty() && Matches(shared.front());
}

std::vector<std::string> Access::Cookies() const {
  std::vector<std::string> out;
  out.push_back(std::string(kCookieName) + "=" + token_ + std::string(kCookieAttributes));
  if (!portCookie_.empty())
    out.push_back(portCookie_ + "=" + token_ + std::string(kCookieAttributes));
  return out;
}

Verdict Access::Judge(const http::Request& r) const {
  std::string_view site = r.headers.Get("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin" && site != "none") return Verdict::kCrossSite;
  if (TokenFromRequest(r)) return Verdict::kAllowed;
  // Basic credentials that a browser sent count like its cookie: it may add them on its own.
  bool browserProof =
      CookieFromRequest(r) || (HasFetchMetadata(r) && basicProof(r).proof != Proof::kNone);
  if (!browserProof) return Verdict::kUnauthorised;
  // The browser adds the cookie to whatever asks: only the application's own pages may use it.
  if (site == "none") return Verdict::kTokenRequired;
  if (site.empty()) {
    // A browser without Fetch Metadata still names the page that sent the request.
    for (std::string_view from : {r.headers.Get("Origin"), r.headers.Get("Referer")}) {
      if (!from.empty() && !sameOrigin(from, r.host)) return Verdict::kCrossSite;
    }
  }
  return Verdict::kAllowed;
}

std::expected<std::string, base::Error> NewToken() { return base::RandomHex(16); }

}  // namespace server
