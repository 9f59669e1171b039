#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace acesso {

// Lines of "name=value" text, in order. Values() looks a name up without regard to case.
class TStrings {
 public:
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  std::size_t Count() const { return lines_.size(); }
  const std::string& operator[](std::size_t i) const { return lines_[i]; }
  auto begin() const { return lines_.begin(); }
  auto end() const { return lines_.end(); }
  // The value of the first line whose name equals `name` (ASCII case-insensitive);
  // empty when no line has that name.
  std::string Values(std::string_view name) const;

 private:
  std::vector<std::string> lines_;
};

using FieldList = std::vector<std::pair<std::string, std::string>>;

// One HTTP request as the dispatcher sees it: decoded, bounded, independent of the socket.
class TWebRequest {
 public:
  std::string Method;       // "GET", "POST", ...
  std::string PathInfo;     // the path, percent-decoded, without the query
  std::string Query;        // the raw query string, without "?"
  std::string RemoteAddr;   // the peer's address
  FieldList Headers;        // as received, in order
  FieldList QueryFields;    // the decoded query string
  FieldList ContentFields;  // the decoded form body
  TStrings CookieFields;    // one "name=value" line per cookie, in the browser's order
  // True when the connection itself was TLS: set by the listener that terminated it. Whether
  // the visitor came over HTTPS is CameOverHttps()'s to say.
  bool SecureConnection = false;

  // The first header named `name` (case-insensitive), or empty.
  std::string GetFieldByName(std::string_view name) const;
  std::string UserAgent() const { return GetFieldByName("User-Agent"); }
  // A form field from the body, else from the query; nullopt when neither has it.
  std::optional<std::string> Field(std::string_view name) const;
  // Adds a header; "Cookie" headers also fill CookieFields.
  void AddHeader(std::string name, std::string value);
};

// True for dotted-quad IPv4 text ("192.0.2.1"): four decimal parts of 0 to 255, without
// signs, blanks or leading zeros.
bool IsIPv4Text(std::string_view text);

// The address a request's client is known by: the peer's (RemoteAddr), or, from a peer in
// `trusted_proxies`, the last address of the last X-Forwarded-For header (the one that proxy
// appended; the peer's when that is not IPv4 text).
std::string ClientAddress(const TWebRequest& request,
                          const std::vector<std::string>& trusted_proxies);

// True when the visitor's browser reached this site over HTTPS. From a peer in
// `trusted_proxies` that sent X-Forwarded-Proto, its last value says so ("https", any case);
// otherwise, and from any other peer whatever it sent, SecureConnection does.
bool CameOverHttps(const TWebRequest& request, const std::vector<std::string>& trusted_proxies);

}  // namespace acesso
