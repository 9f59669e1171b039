#include "platform/web/web_request.h"

#include <algorithm>

#include "platform/text/ascii.h"
#include "platform/text/cookie_fields.h"

namespace acesso {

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
  for (const FieldList* list : {&ContentFields, &QueryFields}) {
    for (const auto& [key, value] : *list) {
      if (key == name) return value;
    }
  }
  return std::nullopt;
}

void TWebRequest::AddHeader(std::string name, std::string value) {
  if (EqualsIgnoreCase(name, "Cookie")) {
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
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

std::string ClientAddress(const TWebRequest& request,
                          const std::vector<std::string>& trusted_proxies) {
  if (std::find(trusted_proxies.begin(), trusted_proxies.end(), request.RemoteAddr) ==
      trusted_proxies.end()) {
    return request.RemoteAddr;
  }
  // Each proxy appends the address it took the request from, so only the last one was
  // written by the proxy we trust; any before it are whatever the client sent.
  const std::string* forwarded = nullptr;
  for (const auto& [name, value] : request.Headers) {
    if (EqualsIgnoreCase(name, "X-Forwarded-For")) forwarded = &value;
  }
  if (forwarded == nullptr) return request.RemoteAddr;
  const std::string_view list = *forwarded;
  const std::size_t comma = list.rfind(',');
  const std::string_view last =
      TrimSpace(comma == std::string_view::npos ? list : list.substr(comma + 1));
  return IsIPv4Text(last) ? std::string(last) : request.RemoteAddr;
}

}  // namespace acesso
