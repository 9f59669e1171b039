/*
 * Checks the text a response puts on the wire: first the value of a single Set-Cookie line, then
 * the full list of header lines with custom headers and cookies together.
 */
#include "platform/web/web_response.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/text/code_page.h"

namespace acesso {
namespace {

TEST(TCookie, HeaderValueIsExactlyTheLine) {
  struct Case {
    std::string name, value;
    bool http_only;
    std::string same_site, line;
  };
  // Semicolon, equals sign and comma in a value are escaped, so they cannot be read as the start
  // of an attribute. An empty SameSite writes no attribute.
  const Case kCases[] = {
      {"usr", "São Paulo", false, "", "usr=S%E3o+Paulo; path=/"},
      {"pwd", "abc_-", true, "Lax", "pwd=abc_-; path=/; HttpOnly; SameSite=Lax"},
      {"usr", "a;b=c, d", false, "", "usr=a%3Bb%3Dc%2C+d; path=/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    TCookie cookie;
    cookie.Name = c.name;
    cookie.Value = c.value;
    cookie.HttpOnly = c.http_only;
    cookie.SameSite = c.same_site;
    EXPECT_EQ(cookie.HeaderValue(CodePage::Windows1252()), c.line);
  }
}

TEST(TWebResponse, HeaderLinesInWireOrder) {
  TWebResponse response;
  response.SetCustomHeader("Cache-Control", "no-store");
  response.SetCustomHeader("Pragma", "no-cache");
  response.SetCustomHeader("cache-control", "no-cache");  // replaces in place
  // This reference is used after the second Add, so adding a cookie must not move the earlier
  // ones.
  TCookie& pwd = response.Cookies.Add();
  TCookie& usr = response.Cookies.Add();
  pwd.Name = "pwd";
  pwd.Value = "x";
  usr.Name = "usr";
  usr.Value = "ana";
  using Lines = std::vector<std::pair<std::string, std::string>>;
  // Content-Type comes first although it was not set here, and cookies follow in the order they
  // were added.
  EXPECT_EQ(response.HeaderLines(), (Lines{{"Content-Type", "text/html; charset=UTF-8"},
                                           {"Cache-Control", "no-cache"},
                                           {"Pragma", "no-cache"},
                                           {"Set-Cookie", "pwd=x; path=/"},
                                           {"Set-Cookie", "usr=ana; path=/"}}));
}

}  // namespace
}  // namespace acesso
