#include "platform/browser/user_agent.h"

#include <array>
#include <cstddef>
#include <optional>

namespace acesso {
namespace {

// Gecko builds from this date on get full pages; older ones are Netscape 6 era.
constexpr unsigned long kFirstFullGeckoBuild = 20020823;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

template <std::size_t N>
bool ContainsAny(std::string_view text, const std::array<std::string_view, N>& parts) {
  for (std::string_view part : parts) {
    if (Contains(text, part)) return true;
  }
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The run of digits at the start of `text`.
std::string_view LeadingDigits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && IsDigit(text[n])) ++n;
  return text.substr(0, n);
}

// The digits' value, saturating so that no input overflows.
unsigned long DigitsValue(std::string_view digits) {
  constexpr unsigned long kCap = 1'000'000'000UL;
  unsigned long value = 0;
  for (const char c : digits) {
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value >= kCap) return kCap;
  }
  return value;
}

// What follows the first occurrence of `marker`, or nullopt when there is none.
std::optional<std::string_view> After(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return text.substr(at + marker.size());
}

SpecialDevice DeviceOf(std::string_view ua) {
  // An iPod touch also names "iPhone OS", so iPod is looked for first.
  if (Contains(ua, "iPod")) return SpecialDevice::kIpod;
  if (Contains(ua, "iPhone")) return SpecialDevice::kIphone;
  return SpecialDevice::kNone;
}

BrowserKind Full(BrowserFamily family, std::string_view ua) {
  return {family, BrowserLevel::kHtml40, DeviceOf(ua)};
}

BrowserKind Basic(BrowserFamily family) { return {family, BrowserLevel::kHtml32}; }

// Gecko/YYYYMMDD (sometimes with an hour appended) names the build date; Firefox for
// Android writes Gecko/<version> instead, which only builds long after 2002 do.
BrowserKind ClassifyGecko(std::string_view ua, std::string_view after_marker) {
  const std::string_view digits = LeadingDigits(after_marker);
  if (digits.size() >= 8) {
    return DigitsValue(digits.substr(0, 8)) >= kFirstFullGeckoBuild
               ? Full(BrowserFamily::kGecko, ua)
               : Basic(BrowserFamily::kGecko);
  }
  if (!digits.empty() && after_marker.size() > digits.size() &&
      after_marker[digits.size()] == '.') {
    return Full(BrowserFamily::kGecko, ua);
  }
  return Basic(BrowserFamily::kGecko);
}

}  // namespace

BrowserKind ClassifyUserAgent(std::string_view ua) {
  // Gateways and micro-browsers that only speak WML, whatever else the header claims.
  constexpr std::array<std::string_view, 3> kWapMarkers = {"UP.Browser", "UP.Link", "WAP"};
  if (ContainsAny(ua, kWapMarkers)) return {BrowserFamily::kOther, BrowserLevel::kWap};

  // Opera has long also named MSIE or Gecko, and its Chromium versions name Chrome.
  constexpr std::array<std::string_view, 2> kOperaMarkers = {"Opera", "OPR/"};
  if (ContainsAny(ua, kOperaMarkers)) return Full(BrowserFamily::kOpera, ua);

  // Chromium-based browsers also name Safari and "like Gecko"; HeadlessChrome/ and the
  // Edge of 2015 (Edge/ next to Chrome/) are covered by "Chrome/".
  constexpr std::array<std::string_view, 5> kChromeMarkers = {"Chrome/", "CriOS/", "Chromium/",
                                                              "Edg/", "EdgA/"};
  if (ContainsAny(ua, kChromeMarkers)) return Full(BrowserFamily::kChrome, ua);

  if (const auto version = After(ua, "MSIE ")) {
    return DigitsValue(LeadingDigits(*version)) >= 5 ? Full(BrowserFamily::kIE, ua)
                                                     : Basic(BrowserFamily::kIE);
  }
  // Internet Explorer 11 dropped "MSIE" and names only its engine.
  if (Contains(ua, "Trident/")) return Full(BrowserFamily::kIE, ua);

  // Safari and other WebKit browsers, such as the in-app browsers of iOS that omit "Safari".
  if (Contains(ua, "AppleWebKit")) return Full(BrowserFamily::kSafari, ua);

  if (const auto build = After(ua, "Gecko/")) return ClassifyGecko(ua, *build);

  // Java ME phones (MIDP profile) without a full engine named above.
  constexpr std::array<std::string_view, 2> kMidpMarkers = {"Profile/MIDP", "Configuration/CLDC"};
  if (ContainsAny(ua, kMidpMarkers)) return {BrowserFamily::kOther, BrowserLevel::kWap};

  // Netscape 2 to 4 wrote "Mozilla/4.x [en] (...)"; others borrowed the prefix with
  // "compatible" (Internet Explorer, bots).
  constexpr std::string_view kMozilla = "Mozilla/";
  if (ua.starts_with(kMozilla)) {
    const unsigned long major = DigitsValue(LeadingDigits(ua.substr(kMozilla.size())));
    if (major >= 2 && major <= 4 && !Contains(ua, "compatible")) {
      return Basic(BrowserFamily::kNetscape);
    }
  }
  return Basic(BrowserFamily::kOther);
}

}  // namespace acesso
