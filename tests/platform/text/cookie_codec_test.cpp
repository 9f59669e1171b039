#include "platform/text/cookie_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace acesso {
namespace {

using namespace std::string_literals;

const CodePage& windows_1252 = CodePage::Windows1252();

TEST(CookieValue, EncodesAndRoundTrips) {
  struct Case {
    std::string text, wire;
  };
  const Case kCases[] = {
      {"usr", "usr"},
      {"AZaz09", "AZaz09"},
      {"!$'()*-.@_", "!$'()*-.@_"},  // the ten characters that stand unchanged
      {"a b  c", "a+b++c"},
      {";,=", "%3B%2C%3D"},  // the cookie header's own separators
      {"+%", "%2B%25"},      // the decoder's own escapes
      {"São Paulo", "S%E3o+Paulo"},
      {"€ÿ", "%80%FF"},  // bytes from 128 up
      {"\"\\/:?#&~`^{}[]<>|", "%22%5C%2F%3A%3F%23%26%7E%60%5E%7B%7D%5B%5D%3C%3E%7C"},
      {"\t\n\r\0"s, "%09%0A%0D%00"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeCookieValue(c.text, windows_1252), c.wire);
    EXPECT_EQ(DecodeCookieValue(c.wire, windows_1252), c.text);
  }
}

TEST(CookieValue, CharacterOutsideCodePageComesBackAsQuestionMark) {
  const std::string wire = EncodeCookieValue("日本 Zoë", windows_1252);
  EXPECT_EQ(wire, "%3F%3F+Zo%EB");
  EXPECT_EQ(DecodeCookieValue(wire, windows_1252), "?? Zoë");
}

TEST(CookieValue, UsesTheGivenCodePage) {
  const CodePage latin9("ISO-8859-15");
  EXPECT_EQ(EncodeCookieValue("€", latin9), "%A4");
  EXPECT_EQ(DecodeCookieValue("%A4", latin9), "€");
}

TEST(CookieValue, DecodesEitherHexCaseAndReadsMalformedPercentLiterally) {
  struct Case {
    std::string wire, text;
  };
  const Case kCases[] = {
      {"S%e3o+Paulo", "São Paulo"},
      {"%c3%A9", "Ã©"},  // two bytes, each a character of the code page
      {"%", "%"},
      {"abc%", "abc%"},
      {"%4", "%4"},
      {"%4g", "%4g"},
      {"%G1", "%G1"},
      {"%%41", "%A"},
      {"%+41", "% 41"},
      {"100%+", "100% "},
      {"%81", "\uFFFD"},  // a byte Windows-1252 leaves undefined
      {"a b", "a b"},     // a raw blank, which the encoder never writes
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(DecodeCookieValue(c.wire, windows_1252), c.text);
  }
}

}  // namespace
}  // namespace acesso
