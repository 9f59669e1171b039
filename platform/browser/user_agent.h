#pragma once

#include <string_view>

namespace acesso {

// Browser families, as named in SupportedBrowsers.
enum class BrowserFamily { kIE, kGecko, kOpera, kSafari, kChrome, kNetscape, kOther };

// How pages are served to a browser.
enum class BrowserLevel { kHtml40, kHtml32, kWap };

// Devices that get special markup (SpecialDeviceSupport).
enum class SpecialDevice { kNone, kIpod, kIphone };

struct BrowserKind {
  BrowserFamily family = BrowserFamily::kOther;
  BrowserLevel level = BrowserLevel::kHtml32;
  SpecialDevice device = SpecialDevice::kNone;
  bool operator==(const BrowserKind&) const = default;
};

// Classifies a User-Agent header: IE 5+ (also IE 11's "Trident/" form), Gecko built on or
// after 2002-08-23, Opera, Safari, Chrome and Chromium-based browsers are HTML 4.0; IE 4,
// older Gecko (Netscape 6), Netscape 4 and other clients HTML 3.2; WAP devices WAP. An
// iPod or iPhone among the HTML 4.0 clients is named in `device`. Total: any bytes are fine.
BrowserKind ClassifyUserAgent(std::string_view user_agent);

}  // namespace acesso
