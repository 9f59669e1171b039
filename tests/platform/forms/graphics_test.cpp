/*
 * Checks that a colour's stored name is parsed into its kind, its CSS text if it has one, and the
 * name as written.
 */
#include "platform/forms/graphics.h"

#include <gtest/gtest.h>

namespace acesso {
namespace {

TEST(TColor, ParsesNamesSystemColoursAndHex) {
  struct Case {
    std::string_view name;
    TColor::Kind kind;
    std::optional<std::string> css;
  };
  const Case kCases[] = {
      {"clMoneyGreen", TColor::Kind::kRgb, "#C0DCC0"},
      {"clWhite", TColor::Kind::kRgb, "#FFFFFF"},
      {"clBlack", TColor::Kind::kRgb, "#000000"},
      {"#0a1B2c", TColor::Kind::kRgb, "#0A1B2C"},
      {"clNone", TColor::Kind::kNone, std::nullopt},
      {"clBtnFace", TColor::Kind::kSystem, std::nullopt},  // the desktop's: never written
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<TColor> colour = TColor::Parse(c.name);
    ASSERT_TRUE(colour);
    EXPECT_EQ(colour->kind, c.kind);
    EXPECT_EQ(colour->Css(), c.css);
    EXPECT_EQ(colour->name, c.name);
  }
  // Names are case-sensitive, so "clMoneygreen" fails, and hex needs exactly six digits: five,
  // seven or a G are refused. A CSS name such as "red" is unknown too.
  for (std::string_view bad : {"", "clMoneygreen", "#12345", "#1234567", "#12345G", "red"}) {
    EXPECT_FALSE(TColor::Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace acesso
