/*
 * Pins down how a User-Agent header is sorted into a browser family, a markup level and a special
 * device, and how those values map to stored names and sets. A table of real and damaged headers
 * drives ClassifyUserAgent, with the three results compared separately. The name tests go from
 * name to value and back, and the set tests then use the same name table to show that membership
 * covers just what was listed. The constants below are shared by all three tests.
 */
#include "platform/browser/user_agent.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string_view>

namespace acesso {
namespace {

// Short aliases keep each row of the admission table readable; they add no values of their own.
constexpr auto kIE = BrowserFamily::kIE;
constexpr auto kGecko = BrowserFamily::kGecko;
constexpr auto kOpera = BrowserFamily::kOpera;
constexpr auto kSafari = BrowserFamily::kSafari;
constexpr auto kChrome = BrowserFamily::kChrome;
constexpr auto kNetscape = BrowserFamily::kNetscape;
constexpr auto kOther = BrowserFamily::kOther;
constexpr auto k40 = BrowserLevel::kHtml40;
constexpr auto k32 = BrowserLevel::kHtml32;
constexpr auto kWap = BrowserLevel::kWap;
// Expected for headers that name neither an iPhone nor an iPod, desktop browsers included.
constexpr auto kNone = SpecialDevice::kNone;

// Many headers name several browsers, so the rows fix which token wins. Opera beats both MSIE and
// Chrome, as in "MSIE 6.0; ... Opera 8.50". Chrome, CriOS and HeadlessChrome beat Safari, which
// their headers also contain, and both Edge forms count as Chrome. "like Gecko" alone does not
// make a browser Gecko, and Trident without MSIE is still IE. A MIDP profile leads to WAP only
// when no such browser is found: the Symbian WebKit row stays Safari at the HTML 4.0 level.
TEST(ClassifyUserAgent, AdmissionTable) {
  struct Case {
    std::string_view what, ua;
    // Braced in each row in the order family, level, device.
    BrowserKind kind;
  };
  // The level turns on limits that neighbouring rows straddle. MSIE 4.01 gives HTML 3.2 and 5.0
  // gives HTML 4.0. For Gecko the build date decides: 20020822 is still 3.2, 20020823 is 4.0, and
  // the ten digits of 2008092417 are a date with an hour. Gecko/121.0 is a version instead of a
  // date and must not be taken for an early build. A missing or short number falls to 3.2, while
  // an MSIE version too large for an integer counts as high instead of wrapping round. Device is
  // independent of family: CriOS on an iPhone is kChrome with kIphone. The iPod header also says
  // "CPU iPhone OS", yet must give kIpod.
  constexpr Case kCases[] = {
      {"IE 3", "Mozilla/2.0 (compatible; MSIE 3.02; Windows 95)", {kIE, k32, kNone}},
      {"IE 4", "Mozilla/4.0 (compatible; MSIE 4.01; Windows 98)", {kIE, k32, kNone}},
      {"IE 5", "Mozilla/4.0 (compatible; MSIE 5.0; Windows NT 5.0)", {kIE, k40, kNone}},
      {"IE 6", "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)", {kIE, k40, kNone}},
      {"IE 10",
       "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.2; Trident/6.0)",
       {kIE, k40, kNone}},
      {"IE 11",
       "Mozilla/5.0 (Windows NT 10.0; WOW64; Trident/7.0; rv:11.0) like Gecko",
       {kIE, k40, kNone}},
      {"Firefox",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
       {kGecko, k40, kNone}},
      {"Firefox Android",
       "Mozilla/5.0 (Android 14; Mobile; rv:121.0) Gecko/121.0 Firefox/121.0",
       {kGecko, k40, kNone}},
      {"Firefox 3, date and hour",
       "Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.9.0.3) Gecko/2008092417 Firefox/3.0.3",
       {kGecko, k40, kNone}},
      {"Netscape 6.1",
       "Mozilla/5.0 (Windows; U; Windows NT 5.0; en-US; rv:0.9.2) Gecko/20010726 Netscape6/6.1",
       {kGecko, k32, kNone}},
      {"Gecko on the boundary day",
       "Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.0.1) Gecko/20020823 Netscape/7.0",
       {kGecko, k40, kNone}},
      {"Gecko the day before",
       "Mozilla/5.0 (X11; U; Linux i686; en-US; rv:1.1b) Gecko/20020822",
       {kGecko, k32, kNone}},
      {"Opera 11",
       "Opera/9.80 (Windows NT 6.1; U; en) Presto/2.10.229 Version/11.62",
       {kOpera, k40, kNone}},
      {"Opera as IE",
       "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; en) Opera 8.50",
       {kOpera, k40, kNone}},
      {"Opera Chromium",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36 OPR/106.0.0.0",
       {kOpera, k40, kNone}},
      {"Opera Mini",
       "Opera/9.80 (J2ME/MIDP; Opera Mini/9.80 (S60; SymbOS; Opera Mobi/23.348; U; en) "
       "Presto/2.5.25 Version/10.54",
       {kOpera, k40, kNone}},
      {"Safari macOS",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.2 Safari/605.1.15",
       {kSafari, k40, kNone}},
      {"iPhone",
       "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
       "Gecko) Version/17.2 Mobile/15E148 Safari/604.1",
       {kSafari, k40, SpecialDevice::kIphone}},
      {"iPhone in-app browser",
       "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
       "Gecko) Mobile/15E148",
       {kSafari, k40, SpecialDevice::kIphone}},
      {"iPod touch",
       "Mozilla/5.0 (iPod touch; CPU iPhone OS 15_7 like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
       "like Gecko) Version/15.6 Mobile/15E148 Safari/604.1",
       {kSafari, k40, SpecialDevice::kIpod}},
      {"Symbian WebKit with MIDP profile",
       "Mozilla/5.0 (SymbianOS/9.2; U; Series60/3.1 NokiaN95/11.0.026; Profile/MIDP-2.0 "
       "Configuration/CLDC-1.1) AppleWebKit/413 (KHTML, like Gecko) Safari/413",
       {kSafari, k40, kNone}},
      {"Chrome",
       "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
       "Safari/537.36",
       {kChrome, k40, kNone}},
      {"Chrome iOS",
       "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
       "Gecko) CriOS/120.0.6099.119 Mobile/15E148 Safari/604.1",
       {kChrome, k40, SpecialDevice::kIphone}},
      {"Edge",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91",
       {kChrome, k40, kNone}},
      {"Edge 2015",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/70.0.3538.102 Safari/537.36 Edge/18.19045",
       {kChrome, k40, kNone}},
      {"HeadlessChrome",
       "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "HeadlessChrome/120.0.6099.28 Safari/537.36",
       {kChrome, k40, kNone}},
      {"Netscape 4.7", "Mozilla/4.7 [en] (WinNT; I)", {kNetscape, k32, kNone}},
      {"Netscape 4.08", "Mozilla/4.08 [en] (X11; I; Linux 2.0.36 i686)", {kNetscape, k32, kNone}},
      {"curl", "curl/8.5.0", {kOther, k32, kNone}},
      {"empty", "", {kOther, k32, kNone}},
      {"bot",
       "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
       {kOther, k32, kNone}},
      {"Nokia MIDP phone",
       "Nokia6230/2.0 (04.44) Profile/MIDP-2.0 Configuration/CLDC-1.1",
       {kOther, kWap, kNone}},
      {"UP.Browser",
       "SAMSUNG-SGH-E250/1.0 Profile/MIDP-2.0 Configuration/CLDC-1.1 UP.Browser/6.2.3.3.c.1.101 "
       "(GUI) MMP/2.0",
       {kOther, kWap, kNone}},
      {"Nokia WAP toolkit", "Nokia-WAP-Toolkit/1.2", {kOther, kWap, kNone}},
      // Truncated and absurd headers.
      {"MSIE without version", "Mozilla/4.0 (compatible; MSIE ", {kIE, k32, kNone}},
      {"huge MSIE version",
       "Mozilla/4.0 (compatible; MSIE 99999999999999999999999999.0)",
       {kIE, k40, kNone}},
      {"Gecko without build", "Mozilla/5.0 Gecko/", {kGecko, k32, kNone}},
      {"Gecko short build", "Mozilla/5.0 Gecko/2002", {kGecko, k32, kNone}},
      {"bare Mozilla", "Mozilla/", {kOther, k32, kNone}},
  };
  for (const Case& c : kCases) {
    // Rows differ only in data, so the label is what identifies a failing one.
    SCOPED_TRACE(c.what);
    const BrowserKind kind = ClassifyUserAgent(c.ua);
    // Comparing the fields one by one shows which part of the classification went wrong.
    EXPECT_EQ(kind.family, c.kind.family);
    EXPECT_EQ(kind.level, c.kind.level);
    EXPECT_EQ(kind.device, c.kind.device);
  }
}

// The stored names are the definitions' and the session's one vocabulary: each named family
// and device has one name, and the families that no definition can support have none.
TEST(BrowserNames, NameEachStoredFamilyAndDeviceOnce) {
  struct Family {
    std::string_view name;
    BrowserFamily family;
  };
  // Written out here instead of taken from kBrowserFamilyNames, so that a changed name in that
  // table fails the test. Definitions refer to these names.
  constexpr Family kFamilies[] = {{"brIE", kIE},
                                  {"brGecko", kGecko},
                                  {"brOpera", kOpera},
                                  {"brSafari", kSafari},
                                  {"brChrome", kChrome}};
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    // Both directions are checked, since a duplicate name or family in the table could satisfy one
    // and break the other.
    EXPECT_EQ(EnumFromName(kBrowserFamilyNames, f.name), f.family);
    EXPECT_EQ(NameOfEnum(kBrowserFamilyNames, f.family), f.name);
  }
  // Equal sizes close the gap left by the loop: an extra entry in the table, which the loop would
  // never look up, fails here.
  EXPECT_EQ(kBrowserFamilyNames.size(), std::size(kFamilies));
  // An empty result is how NameOfEnum reports a value without a name.
  EXPECT_EQ(NameOfEnum(kBrowserFamilyNames, kNetscape), "");
  EXPECT_EQ(NameOfEnum(kBrowserFamilyNames, kOther), "");
  // The lookup is case-sensitive: "brie" is not "brIE".
  EXPECT_EQ(EnumFromName(kBrowserFamilyNames, "brie"), std::nullopt);

  EXPECT_EQ(EnumFromName(kSpecialDeviceNames, "brsIpod"), SpecialDevice::kIpod);
  EXPECT_EQ(EnumFromName(kSpecialDeviceNames, "brsIphone"), SpecialDevice::kIphone);
  EXPECT_EQ(EnumFromName(kSpecialDeviceNames, "brsIpad"), SpecialDevice::kIpad);
  // kNone stands for the absence of a device and so has no stored name.
  EXPECT_EQ(NameOfEnum(kSpecialDeviceNames, kNone), "");
}

// A set that lists every named family still holds none of the others.
TEST(BrowserSet, HoldsOnlyTheListedFamilies) {
  const BrowserSet all = {kIE, kGecko, kOpera, kSafari, kChrome};
  // Walking the name table means that a family given a name later must also be added to `all`, or
  // this line fails.
  for (const auto& [name, family] : kBrowserFamilyNames) EXPECT_TRUE(all.Contains(family)) << name;
  EXPECT_FALSE(all.Contains(kNetscape));
  EXPECT_FALSE(all.Contains(kOther));
  // kGecko lies between kIE and kChrome in the list above but is left out here, so a set must
  // answer for each member, not for a span.
  const BrowserSet some = {kIE, kChrome};
  EXPECT_TRUE(some.Contains(kChrome));
  EXPECT_FALSE(some.Contains(kGecko));
  // A set of devices does not match a browser without one, so kNone is not implied by listing
  // kIpod.
  EXPECT_FALSE(DeviceSet{SpecialDevice::kIpod}.Contains(kNone));
}

}  // namespace
}  // namespace acesso
