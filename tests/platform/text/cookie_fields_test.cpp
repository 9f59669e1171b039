/*
 * Checks the two steps from a Cookie header to a name and value: the header is cut at semicolons
 * into trimmed, non-empty pieces in their original order, and a piece is then cut at its first
 * equals sign. Neither step decodes anything, so "S%E3o" stays as it came.
 */
#include "platform/text/cookie_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace acesso {
namespace {

TEST(CookieHeader, SplitsTrimsAndKeepsOrder) {
  struct Case {
    std::string header;
    std::vector<std::string> pieces;
  };
  const Case kCases[] = {
      {"usr=a; pwd=b", {"usr=a", "pwd=b"}},
      {"pwd=b;usr=a", {"pwd=b", "usr=a"}},
      {"  usr=a ;\tpwd=b\r\n", {"usr=a", "pwd=b"}},
      {"\x01usr=a\x7F", {"usr=a"}},  // control characters count as blanks at the ends
      {";; usr=a;;", {"usr=a"}},
      {"", {}},
      {" ; \t;", {}},
      {"flag; usr=", {"flag", "usr="}},
      {"a=b=c", {"a=b=c"}},
      {"x = 1 2 ;y", {"x = 1 2", "y"}},      // blanks inside a piece stay
      {"\xC3\xA9=\xA0", {"\xC3\xA9=\xA0"}},  // bytes from 128 up are not blanks
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(SplitCookieHeader(c.header), c.pieces);
  }
}

TEST(CookieLine, SplitsAtTheFirstEquals) {
  struct Case {
    std::string_view line, name, value;
  };
  // Later equals signs belong to the value, and a line without one is all name with an empty
  // value.
  constexpr Case kCases[] = {
      {"usr=S%E3o", "usr", "S%E3o"},
      {"a=b=c", "a", "b=c"},
      {"flag", "flag", ""},
      {"=v", "", "v"},
      {"n=", "n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(CookieLineName(c.line), c.name);
    EXPECT_EQ(CookieLineValue(c.line), c.value);
  }
}

}  // namespace
}  // namespace acesso
