#include "platform/text/code_page.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/core/error.h"

namespace acesso {
namespace {

using namespace std::string_literals;

TEST(CodePage, ConvertsWindows1252BothWays) {
  struct Case {
    std::string utf8, bytes;
  };
  const Case kCases[] = {
      {"", ""},
      {"São Paulo", "S\xE3o Paulo"},
      {"€‚ŒŸ", "\x80\x82\x8C\x9F"},  // the 0x80-0x9F block differs from Latin-1
      {"ÀÿÆ", "\xC0\xFF\xC6"},
      {"a\0b"s, "a\0b"s},  // a NUL is a character like any other
  };
  const CodePage& cp = CodePage::Windows1252();
  EXPECT_EQ(cp.Name(), kDefaultAnsiCodePage);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(cp.FromUtf8(c.utf8), c.bytes);
    EXPECT_EQ(cp.ToUtf8(c.bytes), c.utf8);
  }
}

TEST(CodePage, FromUtf8WritesOneQuestionMarkPerBadCharacter) {
  struct Case {
    std::string utf8, bytes;
  };
  const Case kCases[] = {
      {"日本 ok", "?? ok"},         // outside the code page
      {"a😀b", "a?b"},               // four-byte sequence
      {"ação\xC3", "a\xE7\xE3o?"},  // cut off at the end
      {"\xC3(x", "?(x"},            // lead byte without its continuation
      {"\xE2\x82x", "?x"},          // three-byte sequence missing its last byte
      {"\xFF\xFE", "??"},           // never valid in UTF-8
      {"\xED\xA0\x80!",
       "???"
       "!"},                    // an encoded surrogate: each byte a maximal bad part
      {"é\x80é", "\xE9?\xE9"},  // a stray continuation byte
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(CodePage::Windows1252().FromUtf8(c.utf8), c.bytes);
  }
}

TEST(ValidUtf8, ReplacesEachMalformedPartAndKeepsTheRest) {
  struct Case {
    std::string text, valid;
  };
  const Case kCases[] = {
      {"ação 日本 😀", "ação 日本 😀"},            // well formed, up to four bytes
      {"a\nb\x00c"s, "a\nb\x00c"s},              // control characters are UTF-8 too
      {"ação\xC3", "ação\uFFFD"},                // cut off at the end
      {"\xC3(x", "\uFFFD(x"},                    // lead byte without its continuation
      {"\xE2\x82x", "\uFFFDx"},                  // three-byte sequence missing its last byte
      {"\xFF\xFE", "\uFFFD\uFFFD"},              // never valid in UTF-8
      {"\xC0\xAF", "\uFFFD\uFFFD"},              // overlong "/"
      {"\xED\xA0\x80!", "\uFFFD\uFFFD\uFFFD!"},  // an encoded surrogate
      {"é\x80é", "é\uFFFDé"},                    // a stray continuation byte
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ValidUtf8(c.text), c.valid);
  }
}

TEST(CodePage, ToUtf8ReplacesUndefinedBytes) {
  EXPECT_EQ(CodePage::Windows1252().ToUtf8("a\x81\x8D\x8F\x90\x9Dz"),
            "a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDz");
}

TEST(CodePage, UnknownNameIsAnError) {
  try {
    CodePage cp("NO-SUCH-CODE-PAGE");
    FAIL() << "constructed " << cp.Name();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("NO-SUCH-CODE-PAGE"), std::string::npos) << e.what();
  }
}

TEST(CodePage, OtherCodePagesConvertByTheirOwnTable) {
  const CodePage latin9("ISO-8859-15");
  EXPECT_EQ(latin9.FromUtf8("€"), "\xA4");
  EXPECT_EQ(latin9.ToUtf8("\xA4"), "€");
  EXPECT_EQ(CodePage::Windows1252().FromUtf8("€"), "\x80");
}

TEST(CodePage, ConvertsOnManyThreadsAtOnce) {
  // Long enough that the conversion runs through several rounds of its output buffer.
  std::string text;
  for (int i = 0; i < 200; ++i) text += "São Paulo € 日 ";
  const CodePage& cp = CodePage::Windows1252();
  const std::string expected = cp.FromUtf8(text);
  const std::string expected_back = cp.ToUtf8(expected);
  ASSERT_EQ(expected.size(), 200u * 14u);
  std::vector<int> mismatches(4, 0);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) {
          if (cp.FromUtf8(text) != expected || cp.ToUtf8(expected) != expected_back) {
            ++mismatches[t];
          }
        }
      });
    }
  }
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace acesso
