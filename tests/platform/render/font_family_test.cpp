#include "platform/render/font_family.h"

#include <gtest/gtest.h>

#include <string_view>

namespace acesso {
namespace {

TEST(FontFamily, KnownFacesFallBackToTheirGenericFamily) {
  struct Case {
    std::string_view face;
    GenericFamily family;
  };
  constexpr Case kCases[] = {
      {"verdana", GenericFamily::kSansSerif},  // as the stored pages spell it
      {"Verdana", GenericFamily::kSansSerif},
      {"ARIAL", GenericFamily::kSansSerif},
      {"Tahoma", GenericFamily::kSansSerif},
      {"Helvetica", GenericFamily::kSansSerif},
      {"MS Sans Serif", GenericFamily::kSansSerif},  // "Serif" in its name, yet sans-serif
      {"Segoe UI", GenericFamily::kSansSerif},
      {"Times New Roman", GenericFamily::kSerif},
      {"georgia", GenericFamily::kSerif},
      {"Courier New", GenericFamily::kMonospace},
      {"Consolas", GenericFamily::kMonospace},
      {"Lucida Console", GenericFamily::kMonospace},
      {" Courier New ", GenericFamily::kMonospace},  // blanks around it
      // Not in the table: a word of the name, then sans-serif.
      {"DejaVu Sans Mono", GenericFamily::kMonospace},
      {"Noto Serif", GenericFamily::kSerif},
      {"PT Sans", GenericFamily::kSansSerif},
      {"Liberation-Mono", GenericFamily::kMonospace},
      {"Monotype Corsiva", GenericFamily::kSansSerif},  // "Mono" only as a part of a word
      {"Sansation", GenericFamily::kSansSerif},
      {"Wingdings", GenericFamily::kSansSerif},
      {"", GenericFamily::kSansSerif},
      {"   ", GenericFamily::kSansSerif},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.face);
    EXPECT_EQ(GenericFamilyOf(c.face), c.family);
  }
}

TEST(FontFamily, FaceIsOneCssStringFollowedByItsFamily) {
  struct Case {
    std::string_view face, value;
  };
  constexpr Case kCases[] = {
      {"verdana", "'verdana', sans-serif"},  // spelt as stored
      {"Times New Roman", "'Times New Roman', serif"},
      {"courier new", "'courier new', monospace"},
      {"Fonte São", "'Fonte São', sans-serif"},  // UTF-8 passes through
      // Nothing can end the string or the declaration, nor open markup.
      {"x';color:red;}<", "'x\\27 \\3B color:red\\3B \\7D \\3C ', sans-serif"},
      {"a\"b\\c&d>e{f", "'a\\22 b\\5C c\\26 d\\3E e\\7B f', sans-serif"},
      {"a\nb\x7F", "'a\\0A b\\7F ', sans-serif"},
      // The blank after an escape ends it, so a hex digit that follows stays a letter.
      {"'a", "'\\27 a', sans-serif"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.face);
    EXPECT_EQ(CssFontFamily(c.face), c.value);
  }
}

}  // namespace
}  // namespace acesso
