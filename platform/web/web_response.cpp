#include "platform/web/web_response.h"

#include "platform/text/ascii.h"
#include "platform/text/cookie_codec.h"

namespace acesso {

std::string TCookie::HeaderValue(const CodePage& cp) const {
  std::string out = EncodeCookieValue(Name, cp);
  out += '=';
  out += EncodeCookieValue(Value, cp);
  if (!Domain.empty()) out += "; domain=" + Domain;
  out += "; path=";
  out += Path.empty() ? std::string_view("/") : std::string_view(Path);
  if (Secure) out += "; secure";
  if (HttpOnly) out += "; HttpOnly";
  if (!SameSite.empty()) out += "; SameSite=" + SameSite;
  return out;
}

void TWebResponse::SetCustomHeader(std::string name, std::string value) {
  for (auto& [key, existing] : CustomHeaders) {
    if (EqualsIgnoreCase(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  CustomHeaders.emplace_back(std::move(name), std::move(value));
}

std::vector<std::pair<std::string, std::string>> TWebResponse::HeaderLines() const {
  std::vector<std::pair<std::string, std::string>> lines;
  lines.reserve(1 + CustomHeaders.size() + Cookies.Count());
  if (!ContentType.empty()) lines.emplace_back("Content-Type", ContentType);
  lines.insert(lines.end(), CustomHeaders.begin(), CustomHeaders.end());
  const CodePage& cp = CookieCodePage != nullptr ? *CookieCodePage : CodePage::Windows1252();
  for (const TCookie& cookie : Cookies) lines.emplace_back("Set-Cookie", cookie.HeaderValue(cp));
  return lines;
}

}  // namespace acesso
