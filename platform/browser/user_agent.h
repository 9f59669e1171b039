#pragma once

#include <array>
#include <string_view>

#include "platform/core/enums.h"

namespace acesso {

// Browser families, as named in SupportedBrowsers.
enum class BrowserFamily { kIE, kGecko, kOpera, kSafari, kChrome, kNetscape, kOther };

// The families a definition may name in SupportedBrowsers, under their stored names; Netscape
// and other clients have none, so no definition can support them.
inline constexpr std::array<EnumName<BrowserFamily>, 5> kBrowserFamilyNames = {{
    {"brIE", BrowserFamily::kIE},
    {"brGecko", BrowserFamily::kGecko},
    {"brOpera", BrowserFamily::kOpera},
    {"brSafari", BrowserFamily::kSafari},
    {"brChrome", BrowserFamily::kChrome},
}};

// A SupportedBrowsers setting, parsed once when its definition loads.
using BrowserSet = EnumSet<BrowserFamily>;

// How pages are served to a browser.
enum class BrowserLevel { kHtml40, kHtml32, kWap };

// Devices that get special markup (SpecialDeviceSupport). An iPad may be listed there, but
// ClassifyUserAgent never names one: its browser gets the pages of a desktop.
enum class SpecialDevice { kNone, kIpod, kIphone, kIpad };

inline constexpr std::array<EnumName<SpecialDevice>, 3> kSpecialDeviceNames = {{
    {"brsIpod", SpecialDevice::kIpod},
    {"brsIphone", SpecialDevice::kIphone},
    {"brsIpad", SpecialDevice::kIpad},
}};

// A SpecialDeviceSupport setting, parsed once when its definition loads.
using DeviceSet = EnumSet<SpecialDevice>;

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
