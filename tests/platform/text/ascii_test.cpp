/*
 * Checks the ASCII text helpers against tables of inputs and expected results. Each test loops
 * over its own table, and SCOPED_TRACE adds the row's text to a failure message. EXPECT_EQ doesn't
 * stop the loop, so one failing row leaves the later ones still checked.
 */
#include "platform/text/ascii.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace acesso {
namespace {

TEST(EqualsIgnoreCase, FoldsAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The last three pairs differ only in bit 0x20, as upper and lower case letters do: 0x5B | 0x20
  // is 0x7B. Folding by that bit without a check for letters would wrongly make them equal.
  constexpr Case kCases[] = {
      {"usr", "USR", true},
      {"Cookie", "cOOKIE", true},
      {"", "", true},
      {"usr", "usr ", false},
      {"usr", "pwd", false},
      {"[", "{", false},                // 0x5B, 0x7B
      {"@", "`", false},                // 0x40, 0x60
      {"\xC3\xA9", "\xC3\x89", false},  // é, É: not ASCII
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal);
  }
}

TEST(Trim, TakesOffOnlyItsOwnCharactersAtBothEnds) {
  struct Case {
    std::string_view text, space, blanks_and_controls;
  };
  // A hex escape takes in every hex digit after it, so \x01 can stand before "usr" but would
  // swallow a following "a".
  constexpr Case kCases[] = {
      {" \t Port \r\n", "Port", "Port"},
      {"\v\fa b\f", "a b", "a b"},                  // blanks inside stay
      {"\x01usr=a\x7F", "\x01usr=a\x7F", "usr=a"},  // controls are not white space
      {"", "", ""},
      {" \t ", "", ""},
      {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},  // bytes from 128 up are neither
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TrimSpace(c.text), c.space);
    EXPECT_EQ(TrimBlanksAndControls(c.text), c.blanks_and_controls);
  }
}

TEST(AppendHexUpper, WritesTheLowestDigitsMostSignificantFirst) {
  struct Case {
    std::uint32_t value;
    // Exact width, not a minimum: 0x3C at 4 is padded to "003C", while 0x1FF at 2 loses its top
    // digit and gives "FF".
    int digits;
    std::string_view text;
  };
  constexpr Case kCases[] = {
      {0x3C, 4, "003C"}, {0x2028, 4, "2028"}, {0xC0DCC0, 6, "C0DCC0"},
      {0xAB, 2, "AB"},   {0x1FF, 2, "FF"},    {0, 1, "0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // The starting "x" must survive, which shows that the call appends and doesn't overwrite.
    std::string out = "x";
    AppendHexUpper(out, c.value, c.digits);
    EXPECT_EQ(out, "x" + std::string(c.text));
  }
}

TEST(ParseDecimal, TakesOnlyAWholeNumberWithinItsRange) {
  struct Case {
    std::string_view text;
    // Both bounds are inclusive.
    int min, max;
    std::optional<int> value;
    // Independent of the range and of the parse: "65536" is true though it yields no value, "-5"
    // false though it parses.
    bool digits;  // IsDigits
  };
  // The rows around 2147483647 rely on a 32-bit int.
  constexpr int kIntMax = std::numeric_limits<int>::max();
  const Case kCases[] = {
      {"0", 0, 65535, 0, true},
      {"65535", 0, 65535, 65535, true},
      {"65536", 0, 65535, std::nullopt, true},  // one past the range
      {"007", 0, 65535, 7, true},               // leading zeros are digits
      {"2147483647", 0, kIntMax, kIntMax, true},
      {"2147483648", 0, kIntMax, std::nullopt, true},  // past int
      {"-1", 0, 65535, std::nullopt, false},
      {"-5", -10, 10, -5, false},  // a minus sign within the range
      {"-0", 0, 10, 0, false},
      {"0", 1, 10, std::nullopt, true},  // below the range
      {"+1", 0, 10, std::nullopt, false},
      {" 1", 0, 10, std::nullopt, false},
      {"1 ", 0, 10, std::nullopt, false},
      {"1a", 0, 10, std::nullopt, false},
      {"0x10", 0, 100, std::nullopt, false},
      {"", 0, 10, std::nullopt, false},
      {"1.5", 0, 10, std::nullopt, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDecimal(c.text, c.min, c.max), c.value);
    EXPECT_EQ(IsDigits(c.text), c.digits);
  }
}

}  // namespace
}  // namespace acesso
