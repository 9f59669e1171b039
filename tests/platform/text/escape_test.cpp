/*
 * Compares the escaping for HTML text, multi-line HTML text and JavaScript string literals with
 * tables of expected output, matching the whole result each time.
 */
#include "platform/text/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace acesso {
namespace {

using namespace std::string_literals;

struct Case {
  std::string text, escaped;
};

TEST(HtmlEscape, NeutralisesMarkup) {
  const Case kCases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\" onmouseover='x'", "&quot; onmouseover=&#39;x&#39;"},
      {"a & b", "a &amp; b"},
      {"&amp;", "&amp;amp;"},
      {"São\nPaulo", "São\nPaulo"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HtmlEscape(c.text), c.escaped);
  }
}

TEST(HtmlEscapeMultiline, TurnsLineBreaksIntoBr) {
  // A line feed makes the break and takes a carriage return directly before it along; a carriage
  // return without one stays. Markup is escaped, but the inserted tag is not.
  const Case kCases[] = {
      {"a\nb", "a<br>b"},
      {"a\r\nb", "a<br>b"},
      {"\r\n\r\n", "<br><br>"},
      {"a\n\nb", "a<br><br>b"},
      {"<b>\n</b>", "&lt;b&gt;<br>&lt;/b&gt;"},
      {"a\rb\r", "a\rb\r"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HtmlEscapeMultiline(c.text), c.escaped);
  }
}

TEST(JsStringLiteral, CannotLeaveTheStringOrTheScript) {
  const Case kCases[] = {
      {"", R"("")"},
      {"É necessário!", R"("É necessário!")"},
      {"</script><script>alert(1)</script>",
       R"("\u003C/script\u003E\u003Cscript\u003Ealert(1)\u003C/script\u003E")"},
      {R"(a"b'c\d)", R"("a\"b\'c\\d")"},
      {"\\\"); alert(1); //", R"("\\\"); alert(1); //")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {"\x01\x1F\x7F\0"s, R"("\u0001\u001F\u007F\u0000")"},
      {"<!-- &amp;", R"("\u003C!-- \u0026amp;")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\u2027\u202A", "\"\u2027\u202A\""},  // the neighbours pass through
      {"x\xE2\x80", "\"x\xE2\x80\""},        // cut-off sequence at the end: read no further
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JsStringLiteral(c.text), c.escaped);
  }
}

}  // namespace
}  // namespace acesso
