#include "platform/session/request_origin.h"

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text/ascii.h"

namespace acesso {
namespace {

namespace urls = boost::urls;

constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;

// Host and port of one origin; the host as written (case is compared loosely).
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const Endpoint& other) const {
    return port == other.port && EqualsIgnoreCase(host, other.host);
  }
};

// The endpoint `authority` names, `default_port` when it names none.
std::optional<Endpoint> EndpointOf(const urls::authority_view& authority,
                                   std::uint16_t default_port) {
  // Browsers never put credentials in an origin or the Host header; such a value is no
  // origin at all.
  if (authority.has_userinfo() || authority.host_type() == urls::host_type::none) {
    return std::nullopt;
  }
  const auto host = authority.encoded_host();
  if (host.empty()) return std::nullopt;
  Endpoint endpoint{std::string(host.data(), host.size()), default_port};
  if (authority.has_port() && !authority.port().empty()) {
    // 0 is also what an out-of-range port reads as; no listener has port 0 either way.
    if (authority.port_number() == 0) return std::nullopt;
    endpoint.port = authority.port_number();
  }
  return endpoint;
}

// The server's own origin as this request reached it: its scheme, and the host and port the
// browser put in Host.
struct Origin {
  urls::scheme scheme;
  Endpoint endpoint;
};

std::optional<Origin> OwnOrigin(const TWebRequest& request, bool https) {
  const std::string host = request.GetFieldByName("Host");
  const auto authority = urls::parse_authority(TrimSpace(host));
  if (!authority) return std::nullopt;
  const std::optional<Endpoint> endpoint = EndpointOf(*authority, https ? kHttpsPort : kHttpPort);
  if (!endpoint) return std::nullopt;
  return Origin{https ? urls::scheme::https : urls::scheme::http, *endpoint};
}

// True when `text` is a URL of `own`'s scheme, host and port. With `origin_only`, it must be
// a bare origin as the Origin header carries it: no path, query or fragment.
bool NamesOrigin(std::string_view text, const std::optional<Origin>& own, bool origin_only) {
  if (!own) return false;
  const auto url = urls::parse_uri(TrimSpace(text));
  if (!url || url->scheme_id() != own->scheme || !url->has_authority()) return false;
  if (origin_only && (!url->encoded_path().empty() || url->has_query() || url->has_fragment())) {
    return false;
  }
  const std::optional<Endpoint> named =
      EndpointOf(url->authority(), own->scheme == urls::scheme::https ? kHttpsPort : kHttpPort);
  return named && *named == own->endpoint;
}

}  // namespace

bool IsCrossOrigin(const TWebRequest& request, bool https) {
  // These headers only count because a page cannot set them: a browser fills them in for
  // whatever page made it send the request. A client that sends none is not a browser
  // carried off by another site's page, and is served as it asks.
  const std::string fetch_site = request.GetFieldByName("Sec-Fetch-Site");
  if (const std::string_view site = TrimSpace(fetch_site);
      !site.empty() && !EqualsIgnoreCase(site, "same-origin") && !EqualsIgnoreCase(site, "none")) {
    // "same-site" too: another port of this host, or a sibling host name, is another
    // origin, and may serve pages the server knows nothing of.
    return true;
  }
  // An http:// page posting into an HTTPS site is another origin: a network attacker can
  // write such a page into any plain-HTTP visit of the victim's.
  const std::optional<Origin> own = OwnOrigin(request, https);
  if (const std::string origin = request.GetFieldByName("Origin"); !TrimSpace(origin).empty()) {
    return !NamesOrigin(origin, own, /*origin_only=*/true);
  }
  if (const std::string referer = request.GetFieldByName("Referer"); !TrimSpace(referer).empty()) {
    return !NamesOrigin(referer, own, /*origin_only=*/false);
  }
  return false;
}

bool IsFormSubmit(const TWebRequest& request) {
  if (request.Method != "POST") return false;
  for (const auto& [name, value] : request.ContentFields) {
    if (name == "IW_SessionID_") return true;
  }
  return false;
}

}  // namespace acesso
