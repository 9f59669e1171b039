// The platform's own pages: the window-measuring page of a new session, the time-out page,
// the error page and the "device not supported" page.

#include <string>
#include <string_view>

#include "platform/render/markup_writer.h"
#include "platform/render/page_parts.h"
#include "platform/render/page_renderer.h"

namespace acesso {
namespace {

constexpr std::string_view kRestartSentence =
    "In order to restart the application, please click the link below:";

void SetNotCacheable(TWebResponse& response) {
  response.SetCustomHeader("Cache-Control", "no-store, no-cache, must-revalidate");
  response.SetCustomHeader("Pragma", "no-cache");
  response.SetCustomHeader("Expires", "Thu, 01 Jan 1970 00:00:00 GMT");
}

// Leaves the head open so that the caller can add to it. The caller must close the head and open
// the body before WriteDocumentEnd, which closes only the body and html elements.
void WriteDocumentStart(MarkupWriter& out) {
  out.Raw("<!DOCTYPE html>").EndLine();
  out.Start("html").EndLine();
  out.Start("head").EndLine();
}

void WriteDocumentEnd(MarkupWriter& out) {
  out.End("body").EndLine();
  out.End("html").EndLine();
}

// From the document's start to the body's start tag, shared by the time-out and error pages.
void WriteErrorHead(MarkupWriter& out, const TIWServerSettings& server) {
  WriteDocumentStart(out);
  WriteCharSetMeta(out, server);
  // A Description of "Shop" gives the title "Shop Error".
  out.Start("title").Text(server.Description + " Error").End("title").EndLine();
  out.End("head").EndLine();
  out.Start("body").EndLine();
}

// The link goes to the root without a session id, and _top makes the restarted application replace
// the whole window, even when this page sits in a frame.
void WriteRestartLink(MarkupWriter& out, const TIWServerSettings& server) {
  out.Start("p").Raw(kRestartSentence).End("p").EndLine();
  out.Start("p").Start("a").Attribute("href", "/").Attribute("target", "_top");
  out.Raw("Click here to restart ").Text(server.Description).End("a").End("p").EndLine();
}

}  // namespace

// Makes a round trip through the browser: the page loads, its script copies the window size into
// the two empty fields, and the form posts them back with the session id. Without JavaScript
// nothing here submits the form, so the noscript text is what the user is left with.
void WriteMeasuringPage(TWebResponse& response, std::string_view session_id,
                        const TIWServerSettings& server) {
  response.StatusCode = 200;
  response.ReasonString.clear();
  response.ContentType = "text/html; charset=UTF-8";
  SetNotCacheable(response);

  MarkupWriter out(server.DebugHTML);
  WriteDocumentStart(out);
  WriteCharSetMeta(out, server);
  out.End("head").EndLine();
  out.Start("body").EndLine();
  WriteFormStart(out, server);
  WriteHiddenInput(out, "IW_SessionID_", session_id);
  WriteHiddenInput(out, "IW_TrackID_", "0");
  WriteHiddenInput(out, "IW_width", "");
  WriteHiddenInput(out, "IW_height", "");
  out.End("form").EndLine();
  out.Start("noscript")
      .Raw(
          "Your browser does not seem to support JavaScript. Please make sure it is supported "
          "and activated")
      .End("noscript")
      .EndLine();
  // Waits for the load event before measuring. A window of 1280 by 720 posts IW_width=1280 and
  // IW_height=720. The script takes the first form in the document and finds the fields by name,
  // so a form placed earlier or a renamed field would break it.
  out.Start("script")
      .Raw(
          "window.addEventListener('load',function(){var f=document.forms[0];"
          "f.elements['IW_width'].value=String(window.innerWidth);"
          "f.elements['IW_height'].value=String(window.innerHeight);f.submit();});")
      .End("script")
      .EndLine();
  WriteDocumentEnd(out);
  response.Content = out.Take();
}

// Needs only the server settings, so it can be written when there is no session left. If the outer
// window belongs to another origin, the script's access to it throws, the catch swallows that, and
// the page stays in its frame.
void WriteTimeoutPage(TWebResponse& response, const TIWServerSettings& server) {
  response.StatusCode = 500;
  response.ReasonString = "Server error";
  response.ContentType = "text/html; charset=UTF-8";
  response.SetCustomHeader("Pragma", "no-cache");

  MarkupWriter out(server.DebugHTML);
  WriteErrorHead(out, server);
  out.Start("h1").Raw("A time-out has occurred").End("h1").EndLine();
  out.Start("p").Raw("within ").Text(server.Description).Raw(".").End("p").EndLine();
  WriteRestartLink(out, server);
  // Shown inside a frame, the page takes over the whole window. It runs last, so that the
  // copy holds the whole page, and in one statement, since the copy removes this frame.
  out.Start("script")
      .Raw(
          "if(window.top!==window.self){try{window.top.document.documentElement.innerHTML="
          "document.documentElement.innerHTML;}catch(e){}}")
      .End("script")
      .EndLine();
  WriteDocumentEnd(out);
  response.Content = out.Take();
}

void WriteErrorPage(TWebResponse& response, const TIWServerSettings& server,
                    std::string_view message, int status) {
  response.StatusCode = status;
  // Only 500 has a reason text here; a status of 404, for example, goes out with an empty
  // ReasonString.
  response.ReasonString = status == 500 ? "Server error" : "";
  response.ContentType = "text/html; charset=UTF-8";

  MarkupWriter out(server.DebugHTML);
  WriteErrorHead(out, server);
  out.Start("h1").Raw("An unhandled application error has occured within ");
  out.Text(server.Description).Raw(".").End("h1").EndLine();
  out.Start("p")
      .Raw("Depending on the error condition, it might be possible to restart the application.")
      .End("p")
      .EndLine();
  WriteRestartLink(out, server);
  out.Start("h2").Raw("Error message raised by the application:").End("h2").EndLine();
  // The pre-wrap style keeps the message's own line breaks and still wraps long lines.
  out.Start("p").Attribute("style", "color:#FF0000;font-weight:bold;white-space:pre-wrap");
  // Written with Text, unlike the fixed sentences above, because the message can hold any
  // characters, markup included.
  out.Text(message).End("p").EndLine();
  WriteDocumentEnd(out);
  response.Content = out.Take();
}

// Takes no settings, so the page is a fixed string whose line breaks do not depend on DebugHTML.
void WriteDeviceNotSupported(TWebResponse& response) {
  response.StatusCode = 200;
  response.ReasonString.clear();
  response.ContentType = "text/html; charset=UTF-8";
  response.Content =
      "<html>\n<head>\n<meta charset=\"UTF-8\">\n</head>\n<body>\n<p>Device not supported</p>\n"
      "</body>\n</html>\n";
}

}  // namespace acesso
