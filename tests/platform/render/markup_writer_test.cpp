/*
 * Drives the markup writer through its chained calls and compares the whole string that Take
 * returns. Sample builds one fixed document, so its two modes can differ only in what EndLine
 * adds; the other tests use the writer directly for escaping and for start tags left open.
 */
#include "platform/render/markup_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace acesso {
namespace {

std::string Sample(bool debug_html) {
  MarkupWriter out(debug_html);
  out.Raw("<!DOCTYPE html>").EndLine();
  // Attribute and Flag must follow Start while its tag is still open; Text is what closes it.
  out.Start("p").Attribute("class", "a").Flag("hidden").Text("one\ntwo").End("p").EndLine();
  out.Start("br").EndLine();
  out.Start("span").Start("b").Raw("x").End("b").End("span").EndLine();
  return out.Take();
}

TEST(MarkupWriter, BreaksBetweenElementsOnlyWithDebugHTML) {
  struct Case {
    bool debug_html;
    std::string_view markup;
  };
  constexpr Case kCases[] = {
      // Content keeps its own line break in both modes.
      {false, "<!DOCTYPE html><p class=\"a\" hidden>one\ntwo</p><br><span><b>x</b></span>"},
      {true, "<!DOCTYPE html>\n<p class=\"a\" hidden>one\ntwo</p>\n<br>\n<span><b>x</b></span>\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.debug_html);
    EXPECT_EQ(Sample(c.debug_html), c.markup);
  }
}

TEST(MarkupWriter, EscapesAttributesAndTextButNotRaw) {
  MarkupWriter out(false);
  // The sample ends in a character reference, whose ampersand must be escaped again so that the
  // reader sees it spelt out.
  const std::string_view kHostile = "\"><b a='1'>&amp;";
  out.Start("a").Attribute("title", kHostile).Text(kHostile).Raw("<i>raw</i>").End("a");
  EXPECT_EQ(out.Take(),
            "<a title=\"&quot;&gt;&lt;b a=&#39;1&#39;&gt;&amp;amp;\">"
            "&quot;&gt;&lt;b a=&#39;1&#39;&gt;&amp;amp;<i>raw</i></a>");
  EXPECT_EQ(out.Take(), "");  // taking leaves the writer empty
}

TEST(MarkupWriter, AStartTagClosesBeforeWhateverFollows) {
  MarkupWriter out(false);
  out.Start("div").Attribute("id", "a");
  out.Start("img");
  EXPECT_EQ(out.Take(), "<div id=\"a\"><img>");
}

}  // namespace
}  // namespace acesso
