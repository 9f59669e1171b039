#include "platform/web/web_request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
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

TEST(ClientAddress, ForwardedForIsBelievedOnlyFromATrustedProxy) {
  struct Case {
    std::string_view label, peer;
    std::vector<std::string> forwarded;  // one header each
    std::string_view client;
  };
  const std::vector<std::string> trusted = {"10.0.0.1"};
  const Case kCases[] = {
      {"no proxy", "192.0.2.1", {}, "192.0.2.1"},
      {"untrusted peer", "192.0.2.1", {"198.51.100.7"}, "192.0.2.1"},
      {"trusted proxy", "10.0.0.1", {"198.51.100.7"}, "198.51.100.7"},
      {"the proxy's own entry is the last", "10.0.0.1", {"6.6.6.6, 198.51.100.7"}, "198.51.100.7"},
      {"last of several headers", "10.0.0.1", {"6.6.6.6", "198.51.100.7 "}, "198.51.100.7"},
      {"trusted, no header", "10.0.0.1", {}, "10.0.0.1"},
      {"malformed", "10.0.0.1", {"198.51.100"}, "10.0.0.1"},
      {"a name", "10.0.0.1", {"198.51.100.7, unknown"}, "10.0.0.1"},
      {"empty last", "10.0.0.1", {"198.51.100.7,"}, "10.0.0.1"},
      {"out of range", "10.0.0.1", {"198.51.100.256"}, "10.0.0.1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    TWebRequest request;
    request.RemoteAddr = std::string(c.peer);
    for (const std::string& value : c.forwarded) request.AddHeader("X-Forwarded-For", value);
    EXPECT_EQ(ClientAddress(request, trusted), c.client);
  }
}

TEST(CameOverHttps, ForwardedProtoIsBelievedOnlyFromATrustedProxyAndWinsOverTheConnection) {
  struct Case {
    std::string_view label, peer;
    std::vector<std::string> proto;  // one X-Forwarded-Proto header each
    bool tls_connection, https;
  };
  const std::vector<std::string> trusted = {"10.0.0.1"};
  const Case kCases[] = {
      {"plain, no proxy", "192.0.2.1", {}, false, false},
      {"the connection was TLS", "192.0.2.1", {}, true, true},
      {"an untrusted peer says https", "192.0.2.1", {"https"}, false, false},
      {"an untrusted peer says http over TLS", "192.0.2.1", {"http"}, true, true},
      {"trusted proxy, https", "10.0.0.1", {"https"}, false, true},
      {"trusted proxy, any case and blanks", "10.0.0.1", {" HTTPS "}, false, true},
      {"trusted proxy, http", "10.0.0.1", {"http"}, false, false},
      // The visitor's hop was plain although the proxy's own is TLS.
      {"trusted proxy says http over TLS", "10.0.0.1", {"http"}, true, false},
      {"trusted proxy, no header, TLS", "10.0.0.1", {}, true, true},
      {"trusted proxy, no header", "10.0.0.1", {}, false, false},
      {"the proxy's own item is the last", "10.0.0.1", {"https, http"}, false, false},
      {"... of the last header", "10.0.0.1", {"http", "https"}, false, true},
      {"a client's https before the proxy's http", "10.0.0.1", {"https", "http"}, false, false},
      {"not a scheme", "10.0.0.1", {"httpsx"}, false, false},
      {"empty", "10.0.0.1", {""}, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    TWebRequest request;
    request.RemoteAddr = std::string(c.peer);
    request.SecureConnection = c.tls_connection;
    for (const std::string& value : c.proto) request.AddHeader("X-Forwarded-Proto", value);
    EXPECT_EQ(CameOverHttps(request, trusted), c.https);
  }
}

}  // namespace
}  // namespace acesso
