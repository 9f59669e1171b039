// The shell of an application page: head, styles and scripts, the page lock, the form with
// its hidden fields around the controls, and the start-up script.

#include <cassert>
#include <string>
#include <string_view>

#include "platform/render/control_markup.h"
#include "platform/render/markup_writer.h"
#include "platform/render/page_parts.h"
#include "platform/render/page_renderer.h"
#include "platform/text/escape.h"

namespace acesso {
namespace {

// Lays the page out 320 CSS pixels wide and holds the zoom at 1, so the user cannot scale it.
constexpr std::string_view kViewport =
    "width=320; initial-scale=1.0; maximum-scale=1.0; user-scalable=0;";

// Builds a root-relative address, so "page.css" gives "/iwres/page.css" whatever the page's own
// path is. The name has to be one that WriteResource knows.
std::string ResourceAddress(std::string_view name) {
  std::string address = "/";
  address += kResourceSegment;
  address += '/';
  address += name;
  return address;
}

// The choice rests on the server's set of devices, not on the measured window size.
bool WantsViewport(const BrowserKind& browser, const TIWServerSettings& server) {
  return server.SpecialDeviceSupport.Contains(browser.device);
}

void WriteHead(MarkupWriter& out, const PageContext& context) {
  const TIWPageSettings& page = *context.page;
  const TIWServerSettings& server = *context.server;
  out.Start("head").EndLine();
  WriteCharSetMeta(out, server);
  out.Start("meta").Attribute("http-equiv", "MSThemeCompatible");
  out.Attribute("content", page.XPTheme ? "yes" : "no").EndLine();
  if (!server.EnableImageToolbar) {
    out.Start("meta").Attribute("http-equiv", "imagetoolbar").Attribute("content", "no");
    out.EndLine();
  }
  if (WantsViewport(context.browser, server)) {
    out.Start("meta").Attribute("name", "viewport").Attribute("content", kViewport).EndLine();
  }
  if (!page.Title.empty()) out.Start("title").Text(page.Title).End("title").EndLine();
  out.Start("link").Attribute("rel", "stylesheet").Attribute("href", ResourceAddress("page.css"));
  out.EndLine();
  // Loaded without async or defer, page.js has run before the start-up script at the end of the
  // body calls acesso.Start.
  out.Start("script").Attribute("src", ResourceAddress("page.js")).End("script").EndLine();
  // Written after the link to page.css, so this rule wins over one there with the same selector.
  // Without a colour from Css() the style sheet decides.
  if (auto background = page.BGColor.Css()) {
    out.Start("style").Raw("html,body{background-color:" + *background + "}").End("style");
    out.EndLine();
  }
  out.End("head").EndLine();
}

// The lock that covers the page while it loads and after a submit.
void WritePageLock(MarkupWriter& out, const PageContext& context) {
  out.Start("div").Attribute("id", "IW_Lock");
  // With LockUntilLoaded the class is already in the markup, so the lock is on before any script
  // runs. Otherwise the div is still written, but without iw-on.
  out.Attribute("class", context.page->LockUntilLoaded ? "iw-lock iw-on" : "iw-lock");
  if (context.server->ShowLoadingAnimation) {
    out.Start("img").Attribute("src", ResourceAddress("loading.svg"));
    out.Attribute("width", "32").Attribute("height", "32").Attribute("alt", "");
  }
  out.End("div").EndLine();
}

void WriteForm(MarkupWriter& out, const PageContext& context) {
  const TIWPageSettings& page = *context.page;
  WriteFormStart(out, *context.server);
  WriteHiddenInput(out, "IW_SessionID_", context.session_id);
  WriteHiddenInput(out, "IW_TrackID_", std::to_string(context.track_id));
  WriteHiddenInput(out, "IW_FormName", context.form_name);
  WriteHiddenInput(out, "IW_FormClass", context.form_class);
  // This field and the next go out empty; a post carries whatever script in the page has put
  // there.
  WriteHiddenInput(out, "IW_Action", "");
  WriteHiddenInput(out, "IW_ActionParam", "");

  // Each side is chosen on its own: a measured 1280 by 0 with a designed height of 600 gives 1280
  // by 600.
  const int width = context.window_width > 0 ? context.window_width : page.Width;
  const int height = context.window_height > 0 ? context.window_height : page.Height;
  out.Start("div").Attribute("id", "IW_Page");
  out.Attribute("style",
                "width:" + std::to_string(width) + "px;height:" + std::to_string(height) + "px;");
  out.EndLine();
  for (const auto& control : context.controls) {
    // Skipped controls leave no element in the page. With RenderInvisibleControls they reach
    // WriteControl, which then has to deal with Visible itself.
    if (!control->Visible && !page.RenderInvisibleControls) continue;
    WriteControl(out, *control);
  }
  out.End("div").EndLine();
  out.End("form").EndLine();
}

void WriteStartScript(MarkupWriter& out, const PageContext& context) {
  std::string code;
  // Sends a user who came here with the back button forward again; with no later history entry the
  // call does nothing.
  if (!context.server->HistoryEnabled) code += "history.go(1);";
  code += "acesso.Start({lockUntilLoaded:";
  code += context.page->LockUntilLoaded ? "true" : "false";
  code += ",lockOnSubmit:";
  code += context.page->LockOnSubmit ? "true" : "false";
  code += ",alerts:[";
  bool first = true;
  for (const std::string& alert : context.alerts) {
    if (!first) code += ',';
    first = false;
    // The code goes out through Raw, so the literal itself has to keep quotes, line breaks or a
    // closing script tag in an alert from ending the string or the element.
    code += JsStringLiteral(alert);
  }
  code += "]});";
  out.Start("script").Raw(code).End("script").EndLine();
}

}  // namespace

// The page and server pointers are used throughout without further checks, and the assert is gone
// in NDEBUG builds. The start-up script comes last, so the lock, the form and its controls exist
// when it runs.
std::string RenderPage(const PageContext& context) {
  assert(context.page != nullptr && context.server != nullptr);
  MarkupWriter out(context.server->DebugHTML, 4096);
  out.Raw("<!DOCTYPE html>").EndLine();
  out.Start("html");
  if (!context.page->LeftToRight) out.Attribute("dir", "rtl");
  out.EndLine();
  WriteHead(out, context);
  out.Start("body").EndLine();
  WritePageLock(out, context);
  WriteForm(out, context);
  WriteStartScript(out, context);
  out.End("body").EndLine();
  out.End("html").EndLine();
  return out.Take();
}

// Sets only the header and the content; status, reason and content type stay as the caller left
// them.
void WritePage(TWebResponse& response, const PageContext& context) {
  response.SetCustomHeader("Cache-Control", "no-store");
  response.Content = RenderPage(context);
}

}  // namespace acesso
