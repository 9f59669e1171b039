/*
 * Checks how cookie headers given to a request become lines in CookieFields, and how a lookup by
 * name over such lines picks its value.
 */
#include "platform/web/web_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace acesso {
namespace {

std::vector<std::string> Lines(const TStrings& strings) { return {strings.begin(), strings.end()}; }

TEST(TWebRequest, CookieHeadersFillCookieFieldsInBrowserOrder) {
  TWebRequest request;
  request.AddHeader("Cookie", "usr=a; pwd=b");
  request.AddHeader("User-Agent", "curl/8.5.0");
  request.AddHeader("cookie", " USR=c;; theme=dark ");
  // Header names match in either case, the second header's pieces follow the first's, and the
  // empty piece is dropped. "USR=c" does not replace "usr=a".
  EXPECT_EQ(Lines(request.CookieFields),
            (std::vector<std::string>{"usr=a", "pwd=b", "USR=c", "theme=dark"}));
  EXPECT_EQ(request.Headers.size(), 3u);
  EXPECT_EQ(request.UserAgent(), "curl/8.5.0");
  // With two cookie headers, the lookup gives the first one whole.
  EXPECT_EQ(request.GetFieldByName("COOKIE"), "usr=a; pwd=b");
}

TEST(TStrings, ValuesTakesTheFirstNameMatchIgnoringCase) {
  TStrings fields;
  for (const char* line : {"USR=foreign", "usr=mine", "pwd=", "pwd=late", "flag", "a=b=c"}) {
    fields.Add(line);
  }
  struct Case {
    std::string_view name, value;
  };
  // "us" shows that the beginning of a name is no match.
  constexpr Case kCases[] = {
      {"usr", "foreign"},  // a foreign cookie that differs only in case and comes first
      {"pwd", ""},         // the first match wins even when empty
      {"flag", ""},       {"a", "b=c"}, {"us", ""}, {"missing", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fields.Values(c.name), c.value);
  }
}

}  // namespace
}  // namespace acesso
