#include "platform/web/web_request.h"

#include <algorithm>

#include "platform/text/ascii.h"
#include "platform/text/cookie_fields.h"

namespace acesso {

// A line without "=" also gives an empty value, so the result does not tell it from a missing
// name.
std::string TStrings::Values(std::string_view name) const {
  for (const std::string& line : lines_) {
    if (EqualsIgnoreCase(CookieLineName(line), name)) return std::string(CookieLineValue(line));
  }
  return {};
}

std::string TWebRequest::GetFieldByName(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

std::optional<std::string> TWebRequest::Field(std::string_view name) const {
  // The body is searched first, so it wins over the query; names here must match in case, unlike
  // header names.
  for (const FieldList* list : {&ContentFields, &QueryFields}) {
    for (const auto& [key, value] : *list) {
      if (key == name) return value;
    }
  }
  return std::nullopt;
}

void TWebRequest::AddHeader(std::string name, std::string value) {
  if (EqualsIgnoreCase(name, "Cookie")) {
    // The split must come before the value is moved into Headers below.
    for (std::string& piece : SplitCookieHeader(value)) CookieFields.Add(std::move(piece));
  }
  Headers.emplace_back(std::move(name), std::move(value));
}

bool IsIPv4Text(std::string_view text) {
  int parts = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // A leading zero reads as octal to some parsers, so such text is never taken as a peer.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    int value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      // Cannot overflow: the length check above allows three digits, so the value is at most 999.
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

namespace {

bool FromTrustedProxy(const TWebRequest& request, const std::vector<std::string>& trusted_proxies) {
  return std::find(trusted_proxies.begin(), trusted_proxies.end(), request.RemoteAddr) !=
         trusted_proxies.end();
}

// The last item of the last header named `name`: each proxy appends what it saw, so only that
// one was written by the proxy we trust; any before it are whatever the client sent. nullopt
// when there is no such header.
std::optional<std::string_view> LastForwardedItem(const TWebRequest& request,
                                                  std::string_view name) {
  const std::string* forwarded = nullptr;
  for (const auto& [key, value] : request.Headers) {
    if (EqualsIgnoreCase(key, name)) forwarded = &value;
  }
  if (forwarded == nullptr) return std::nullopt;
  const std::string_view list = *forwarded;
  const std::size_t comma = list.rfind(',');
  return TrimSpace(comma == std::string_view::npos ? list : list.substr(comma + 1));
}

}  // namespace

std::string ClientAddress(const TWebRequest& request,
                          const std::vector<std::string>& trusted_proxies) {
  if (!FromTrustedProxy(request, trusted_proxies)) return request.RemoteAddr;
  const std::optional<std::string_view> last = LastForwardedItem(request, "X-Forwarded-For");
  return last && IsIPv4Text(*last) ? std::string(*last) : request.RemoteAddr;
}

bool CameOverHttps(const TWebRequest& request, const std::vector<std::string>& trusted_proxies) {
  if (FromTrustedProxy(request, trusted_proxies)) {
    // The proxy's word wins over the connection's: a proxy that speaks TLS to us may still
    // have taken the visitor's request over plain HTTP.
    if (const std::optional<std::string_view> proto =
            LastForwardedItem(request, "X-Forwarded-Proto")) {
      return EqualsIgnoreCase(*proto, "https");
    }
  }
  return request.SecureConnection;
}

}  // namespace acesso
