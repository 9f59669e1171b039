// The User-Agent classifier: total over any bytes, and its answer is one of its kinds.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/browser/user_agent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using acesso::BrowserFamily;
  using acesso::BrowserLevel;
  using acesso::SpecialDevice;
  const std::string_view agent(reinterpret_cast<const char*>(data), size);
  const acesso::BrowserKind kind = acesso::ClassifyUserAgent(agent);
  FUZZ_CHECK(kind.family >= BrowserFamily::kIE && kind.family <= BrowserFamily::kOther);
  FUZZ_CHECK(kind.level >= BrowserLevel::kHtml40 && kind.level <= BrowserLevel::kWap);
  FUZZ_CHECK(kind.device >= SpecialDevice::kNone && kind.device <= SpecialDevice::kIphone);
  // Only HTML 4.0 clients are named as special devices.
  FUZZ_CHECK(kind.device == SpecialDevice::kNone || kind.level == BrowserLevel::kHtml40);
  FUZZ_CHECK(acesso::ClassifyUserAgent(agent) == kind);
  return 0;
}
