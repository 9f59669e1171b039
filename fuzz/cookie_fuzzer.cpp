// The Cookie header splitter and the cookie value codec.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/text/cookie_codec.h"
#include "platform/text/cookie_fields.h"

namespace acesso::fuzz {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD
// Values checked per input: each costs a few code page conversions, and more pieces add
// little that fewer do not.
constexpr std::size_t kMaxValues = 16;

bool IsBlankOrControl(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) == 0x7F;
}

bool IsWireByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!$'()*-.@_+%").find(c) != std::string_view::npos;
}

// An encoded value is cookie-safe, and decoding and encoding it again gives it back.
void CheckEncoded(const std::string& wire) {
  for (std::size_t i = 0; i < wire.size(); ++i) {
    FUZZ_CHECK(IsWireByte(wire[i]));
    if (wire[i] == '%') {
      FUZZ_CHECK(i + 2 < wire.size());
      FUZZ_CHECK(std::string_view("0123456789ABCDEF").find(wire[i + 1]) != std::string_view::npos);
      FUZZ_CHECK(std::string_view("0123456789ABCDEF").find(wire[i + 2]) != std::string_view::npos);
    }
  }
  FUZZ_CHECK(EncodeCookieValue(DecodeCookieValue(wire, CodePage::Windows1252()),
                               CodePage::Windows1252()) == wire);
}

void CheckValue(std::string_view wire) {
  const std::string text = DecodeCookieValue(wire, CodePage::Windows1252());
  const std::string encoded = EncodeCookieValue(text, CodePage::Windows1252());
  CheckEncoded(encoded);
  // Text that came out of the code page goes back into it unchanged, unless it holds bytes
  // the code page leaves undefined.
  if (text.find(kReplacementUtf8) == std::string::npos) {
    FUZZ_CHECK(DecodeCookieValue(encoded, CodePage::Windows1252()) == text);
  }
}

}  // namespace
}  // namespace acesso::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace acesso;
  using namespace acesso::fuzz;
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> pieces = SplitCookieHeader(header);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    FUZZ_CHECK(!piece.empty());
    FUZZ_CHECK(piece.find(';') == std::string::npos);
    FUZZ_CHECK(!IsBlankOrControl(piece.front()) && !IsBlankOrControl(piece.back()));
    FUZZ_CHECK(header.find(piece) != std::string_view::npos);
    const std::string_view name = CookieLineName(piece);
    const std::string_view value = CookieLineValue(piece);
    if (name.size() < piece.size()) {
      FUZZ_CHECK(std::string(name) + "=" + std::string(value) == piece);
    } else {
      FUZZ_CHECK(value.empty());
    }
    if (i < kMaxValues) CheckValue(value);
  }
  // Arbitrary bytes as the text to encode: malformed UTF-8 becomes "?", never a raw byte.
  CheckEncoded(EncodeCookieValue(header, CodePage::Windows1252()));
  return 0;
}
