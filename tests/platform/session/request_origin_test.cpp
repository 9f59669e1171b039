/*
 * Checks, by tables of header combinations, when a request counts as coming from another origin
 * than the server's own. Each row becomes a POST that carries just its non-empty headers, and
 * IsCrossOrigin is asked with a flag telling whether the visitor came over HTTPS. The first table
 * runs with that flag off, the second with it on.
 */
#include "platform/session/request_origin.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace acesso {
namespace {

// One row: the headers to send and the answer wanted. An empty string leaves the header out, so a
// header that is present but empty cannot be expressed here.
struct Case {
  std::string_view what, host, fetch_site, origin, referer;
  bool cross;
};

// Builds a fresh request for each row, so no header carries over from the row before.
void ExpectCases(const std::vector<Case>& cases, bool https) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TWebRequest request;
    request.Method = "POST";
    if (!c.host.empty()) request.AddHeader("Host", std::string(c.host));
    if (!c.fetch_site.empty()) request.AddHeader("Sec-Fetch-Site", std::string(c.fetch_site));
    if (!c.origin.empty()) request.AddHeader("Origin", std::string(c.origin));
    if (!c.referer.empty()) request.AddHeader("Referer", std::string(c.referer));
    // EXPECT and not ASSERT, so one wrong row does not hide the results of the rows after it.
    EXPECT_EQ(IsCrossOrigin(request, https), c.cross);
  }
}

// The rows show how the headers rank. A Sec-Fetch-Site other than same-origin or none makes the
// request foreign even beside a matching Origin, while same-origin does not excuse a foreign
// Origin. The Referer decides only when no Origin came: an own Origin beside a foreign Referer
// gives false. Values that cannot be parsed, and an Origin with no Host to compare it with, count
// as foreign.
TEST(IsCrossOrigin, ComparesTheBrowsersHeadersWithTheHostHeader) {
  ExpectCases(
      {
          {"no browser headers", "acesso.test:8888", "", "", "", false},
          {"no headers at all, no Host", "", "", "", "", false},
          {"own origin", "acesso.test:8888", "", "http://acesso.test:8888", "", false},
          {"host names compared without case", "ACESSO.test:8888", "", "http://acesso.TEST:8888",
           "", false},
          {"80 is the port of a bare host", "acesso.test", "", "http://acesso.test:80", "", false},
          {"... either way round", "acesso.test:80", "", "http://acesso.test", "", false},
          {"an IPv6 literal", "[::1]:8888", "", "http://[::1]:8888", "", false},
          {"blanks around the values", "acesso.test:8888", " same-origin ",
           " http://acesso.test:8888 ", "", false},
          {"another port is another origin", "acesso.test:8888", "", "http://acesso.test:8889", "",
           true},
          {"another host", "acesso.test:8888", "", "http://evil.test:8888", "", true},
          {"a sibling host", "acesso.test:8888", "", "http://www.acesso.test:8888", "", true},
          {"https is another scheme", "acesso.test:8888", "", "https://acesso.test:8888", "", true},
          {"an opaque origin", "acesso.test:8888", "", "null", "", true},
          {"an origin with a path is no origin", "acesso.test:8888", "", "http://acesso.test:8888/",
           "", true},
          {"credentials in the origin", "acesso.test:8888", "", "http://u@acesso.test:8888", "",
           true},
          {"an origin but no Host", "", "", "http://acesso.test:8888", "", true},
          {"a Host with credentials", "u@acesso.test:8888", "", "http://u@acesso.test:8888", "",
           true},
          {"a port out of range", "acesso.test:70000", "", "http://acesso.test:70000", "", true},
          {"unparseable origin", "acesso.test:8888", "", "http://acesso test", "", true},
          {"a referer of this origin", "acesso.test:8888", "", "",
           "http://acesso.test:8888/EXEC?x=1", false},
          {"a referer of another origin", "acesso.test:8888", "", "", "http://evil.test/form.html",
           true},
          {"a referer of another port", "acesso.test:8888", "", "", "http://acesso.test:9999/",
           true},
          {"an unparseable referer", "acesso.test:8888", "", "", "not a url", true},
          {"the Origin decides over the Referer", "acesso.test:8888", "", "http://acesso.test:8888",
           "http://evil.test/", false},
          {"... also when it is another", "acesso.test:8888", "", "http://evil.test",
           "http://acesso.test:8888/", true},
          {"fetch from this origin", "acesso.test:8888", "same-origin", "", "", false},
          {"fetch typed by the user", "acesso.test:8888", "none", "", "", false},
          {"fetch from another site", "acesso.test:8888", "cross-site", "", "", true},
          {"fetch from another origin of this site", "acesso.test:8888", "same-site", "", "", true},
          {"an unknown fetch site", "acesso.test:8888", "elsewhere", "", "", true},
          {"cross-site though the Origin is ours", "acesso.test:8888", "cross-site",
           "http://acesso.test:8888", "", true},
          {"same-origin though the Origin is another", "acesso.test:8888", "same-origin",
           "http://evil.test", "", true},
      },
      /*https=*/false);
}

// A visitor who came over HTTPS: the server's own origin is https:// and the Host, whose bare
// host stands for port 443.
TEST(IsCrossOrigin, OverHttpsTheOwnOriginIsHttpsAndAnHttpPageIsAnotherOrigin) {
  // The http rows mirror the first table: the host and port that counted as own there are foreign
  // here, for the Origin and for the Referer alike.
  ExpectCases(
      {
          {"no browser headers", "acesso.test:8443", "", "", "", false},
          {"own origin", "acesso.test:8443", "", "https://acesso.test:8443", "", false},
          {"443 is the port of a bare host", "acesso.test", "", "https://acesso.test:443", "",
           false},
          {"... either way round", "acesso.test:443", "", "https://ACESSO.test", "", false},
          {"http on the same host and port", "acesso.test:8443", "", "http://acesso.test:8443", "",
           true},
          {"http on the bare host", "acesso.test", "", "http://acesso.test", "", true},
          {"another port", "acesso.test:8443", "", "https://acesso.test:9443", "", true},
          {"a referer of this origin", "acesso.test", "", "", "https://acesso.test/EXEC", false},
          {"an http referer", "acesso.test", "", "", "http://acesso.test/EXEC", true},
          {"fetch from this origin", "acesso.test", "same-origin", "", "", false},
      },
      /*https=*/true);
}

}  // namespace
}  // namespace acesso
