/*
 * Builds whole HTML pages as strings: the application page from its settings and controls, and the
 * measuring, time-out, error and unsupported-device pages, which are put straight into a response.
 * Helpers append to one string in document order; some leave a start tag unclosed so that others
 * can add attributes before the caller closes it. A control's look is gathered in a style builder
 * first, then written as one attribute. Elements are written with line breaks between them, and a
 * last pass over the finished markup takes those out unless DebugHTML is set; only the
 * unsupported-device page skips it.
 */
#include "platform/render/page_renderer.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/text/escape.h"

namespace acesso {
namespace {

constexpr std::string_view kDefaultCharSet = "UTF-8";
constexpr std::string_view kViewport =
    "width=320; initial-scale=1.0; maximum-scale=1.0; user-scalable=0;";
constexpr std::string_view kRestartSentence =
    "In order to restart the application, please click the link below:";

// A quoted CSS string: quotes, backslash, markup characters and control characters become
// hex escapes, so a font name cannot end the declaration.
std::string CssString(std::string_view text) {
  // A byte is split into two hex digits, high half first: a double quote, 0x22, becomes a
  // backslash, 22 and a space.
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "'";
  for (char ch : text) {
    // Plain char may be signed. Without the cast, a UTF-8 byte such as 0xC3 could be negative,
    // pass for a control character and index outside kHex.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7F || ch == '\'' || ch == '"' || ch == '\\' || ch == '<' ||
        ch == '>' || ch == '&' || ch == ';' || ch == '{' || ch == '}') {
      out += '\\';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xFu];
      // The space ends the escape. Without it, the name's next character, if a hex digit, would be
      // read as part of the code: a quote before "A" would become 22A.
      out += ' ';
    } else {
      out += ch;
    }
  }
  out += '\'';
  return out;
}

// Starts with a blank, so calls can follow a tag name or one another directly. The start tag must
// still be open. Only the value is escaped; the name goes out as given and has to be a plain
// attribute name.
void AppendAttribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += HtmlEscape(value);
  out += '"';
}

// Unlike AppendAttribute's name, the name here is itself an attribute value, often a control's
// name, so it is escaped as well.
void AppendHiddenInput(std::string& out, std::string_view name, std::string_view value) {
  out += "<input type=\"hidden\" name=\"";
  out += HtmlEscape(name);
  out += "\" value=\"";
  out += HtmlEscape(value);
  out += "\">\n";
}

std::string CharSetOf(const TIWServerSettings& server) {
  return server.CharSet.empty() ? std::string(kDefaultCharSet) : server.CharSet;
}

// Returned unescaped: callers that put it into an attribute escape it themselves.
std::string ExecAddress(const TIWServerSettings& server) { return "/" + server.ExecCmd; }

// Makes a path from the server root, so it resolves the same whatever address the page was
// requested under. The name is neither escaped nor encoded; the callers here pass fixed file
// names.
std::string ResourceAddress(std::string_view name) {
  std::string address = "/";
  address += kResourceSegment;
  address += '/';
  address += name;
  return address;
}

// CSS declarations of one control's style attribute.
class StyleBuilder {
 public:
  // Every declaration ends with its own semicolon, so calls can be chained without separators:
  // "left:10px;top:20px;". The value is not checked or escaped for CSS, so free text must be
  // quoted first, as ControlStyle does with the font name.
  void Add(std::string_view property, std::string_view value) {
    text_ += property;
    text_ += ':';
    text_ += value;
    text_ += ';';
  }
  // CSS ignores a nonzero length without a unit, hence the "px" on each number.
  void AddPx(std::string_view property, int pixels) {
    Add(property, std::to_string(pixels) + "px");
  }
  // Only real RGB colours: clNone writes nothing, and a system colour (clBtnFace) stands for
  // the server desktop's colour, which means nothing in the visitor's browser.
  void AddColor(std::string_view property, const TColor& color) {
    if (auto css = color.Css()) Add(property, *css);
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// With kToText no width or height is written, so the browser fits the element to its text; an
// auto-size label uses this.
enum class Sizing { kDesigned, kToText };

// Position, stacking, size and font of a control, as its render options allow.
StyleBuilder ControlStyle(const TIWControl& control, Sizing sizing, bool is_link) {
  StyleBuilder style;
  const auto& options = control.StyleRenderOptions;
  if (options.RenderPosition) {
    style.Add("position", options.RenderAbsolute ? "absolute" : "relative");
    style.AddPx("left", control.Left);
    style.AddPx("top", control.Top);
  }
  // The offset lifts the whole designed order together: ZIndex 0 gives 100 and ZIndex -5 gives 95,
  // so the controls keep their order among themselves.
  if (options.RenderZIndex) style.Add("z-index", std::to_string(control.ZIndex + 100));
  // Three conditions must agree: the caller wants the designed size, the control renders its size,
  // and its style options allow it.
  if (sizing == Sizing::kDesigned && control.RenderSize && options.RenderSize) {
    style.AddPx("width", control.Width);
    style.AddPx("height", control.Height);
  }
  if (options.RenderFont) {
    const TIWFont& font = control.Font;
    if (!font.FontName.Empty()) style.Add("font-family", CssString(font.FontName));
    style.AddPx("font-size", font.PixelSize());
    if (font.Bold) style.Add("font-weight", "bold");
    if (font.Italic) style.Add("font-style", "italic");
    // Both decorations must go into one declaration, since a second text-decoration would replace
    // the first. Underline with strike-out gives "underline line-through"; the blank is added only
    // when there is something before it.
    std::string decoration;
    if (font.Underline) decoration = "underline";
    if (font.StrikeOut) decoration += decoration.empty() ? "line-through" : " line-through";
    // A link is underlined by the browser unless told otherwise.
    if (decoration.empty() && is_link) decoration = "none";
    if (!decoration.empty()) style.Add("text-decoration", decoration);
    style.AddColor("color", font.Color);
  }
  // A hidden control that is written at all keeps its place in the layout. RenderPage decides
  // whether it is written.
  if (!control.Visible) style.Add("visibility", "hidden");
  return style;
}

// Left alignment writes nothing and leaves the text to the alignment it inherits.
void AddAlignment(StyleBuilder& style, TAlignment alignment) {
  if (alignment == TAlignment::taRightJustify) style.Add("text-align", "right");
  if (alignment == TAlignment::taCenter) style.Add("text-align", "center");
}

void AppendTabIndex(std::string& out, const TIWControl& control, bool in_tab_sequence) {
  // HTML's tabindex 0 means "after every positive one", so the sequence starts at 1.
  if (in_tab_sequence && control.TabOrder >= 0) {
    // TabOrder 0 becomes tabindex 1. A negative TabOrder gets no attribute, which leaves the
    // element to the browser's usual order.
    AppendAttribute(out, "tabindex", std::to_string(control.TabOrder + 1));
  }
}

// Opens an element with the control's id, classes and style.
void OpenElement(std::string& out, std::string_view tag, const TIWControl& control,
                 std::string_view classes, const StyleBuilder& style) {
  // The start tag is left without its closing bracket: the caller may add more attributes and must
  // then close it.
  out += '<';
  out += tag;
  AppendAttribute(out, "id", control.Name);
  AppendAttribute(out, "class", classes);
  AppendAttribute(out, "style", style.Text());
}

// A raw caption is returned as it is, and convert_spaces has no effect on it. Otherwise escaping
// comes first: were the blanks replaced before it, the ampersand of each "&nbsp;" would be escaped
// too and the visitor would see the code itself.
std::string LabelText(std::string_view caption, bool raw, bool convert_spaces) {
  if (raw) return std::string(caption);
  std::string text = HtmlEscapeMultiline(caption);
  if (!convert_spaces) return text;
  std::string converted;
  for (char ch : text) {
    if (ch == ' ') {
      converted += "&nbsp;";
    } else {
      converted += ch;
    }
  }
  return converted;
}

// Shared by labels and by edits shown as labels. text_html goes into the page unchanged, so the
// caller must have escaped it unless it is meant as markup.
void AppendTextLabel(std::string& out, const TIWControl& control, std::string_view text_html,
                     bool auto_size, bool no_wrap, TAlignment alignment, const TColor& background,
                     bool in_tab_sequence) {
  StyleBuilder style =
      ControlStyle(control, auto_size ? Sizing::kToText : Sizing::kDesigned, false);
  AddAlignment(style, alignment);
  if (no_wrap) style.Add("white-space", "nowrap");
  style.AddColor("background-color", background);
  OpenElement(out, "span", control,
              auto_size ? "iw-control iw-label iw-autosize" : "iw-control iw-label", style);
  AppendTabIndex(out, control, in_tab_sequence);
  out += '>';
  out += text_html;
  out += "</span>\n";
}

void AppendLabel(std::string& out, const TIWLabel& label) {
  AppendTextLabel(out, label, LabelText(label.Caption(), label.RawText, label.ConvertSpaces),
                  label.AutoSize, label.NoWrap, label.Alignment, label.BGColor, label.HasTabOrder);
}

std::string Masked(std::string_view text) {
  // One "*" per character: count UTF-8 lead bytes, not continuation bytes.
  const auto count = std::count_if(text.begin(), text.end(), [](char ch) {
    // UTF-8 continuation bytes have the top bits 10. An accented letter stored as C3 A9 counts
    // once: C3 masks to C0 and is counted, A9 masks to 80 and is not.
    return (static_cast<unsigned char>(ch) & 0xC0u) != 0x80u;
  });
  return std::string(static_cast<std::size_t>(count), '*');
}

void AppendEdit(std::string& out, const TIWEdit& edit) {
  // Shown as a label, the edit becomes a span with no input in it, so the form posts no value for
  // it. It also stays out of the tab sequence.
  if (!edit.Editable && edit.NonEditableAsLabel) {
    const std::string shown = edit.PasswordPrompt ? Masked(edit.Text()) : edit.Text();
    AppendTextLabel(out, edit, HtmlEscape(shown), false, false, edit.Alignment, edit.BGColor,
                    false);
    return;
  }
  StyleBuilder style = ControlStyle(edit, Sizing::kDesigned, false);
  AddAlignment(style, edit.Alignment);
  style.AddColor("background-color", edit.BGColor);
  out += "<input";
  AppendAttribute(out, "type", edit.PasswordPrompt ? "password" : "text");
  AppendAttribute(out, "name", edit.Name);
  AppendAttribute(out, "id", edit.Name);
  AppendAttribute(out, "class", "iw-control iw-edit");
  AppendAttribute(out, "style", style.Text());
  AppendAttribute(out, "value", edit.Text());
  // Zero or less means no limit, so the attribute is left out; a maxlength of 0 would let the
  // visitor type nothing.
  if (edit.MaxLength > 0) AppendAttribute(out, "maxlength", std::to_string(edit.MaxLength));
  AppendTabIndex(out, edit, true);
  // A disabled input would post nothing, so a locked field is read-only instead.
  if (edit.ReadOnly || !edit.Editable || !edit.Enabled) out += " readonly";
  // The attribute carries the name to show for the field: FriendlyName when there is one, else the
  // control's own name.
  if (edit.Required) {
    AppendAttribute(out, "data-iw-required",
                    edit.FriendlyName.Empty() ? edit.Name : edit.FriendlyName);
  }
  if (auto focus = edit.FocusColor.Css()) AppendAttribute(out, "data-iw-focus-color", *focus);
  out += ">\n";
}

void AppendCheckBox(std::string& out, const TIWCheckBox& box) {
  // The control's box is the span; the input inside it gets an id of its own for the label.
  const std::string input_id = box.Name.Text() + "_input";
  // The designed position and size go on the span, so input and label move together. The start tag
  // is closed by the next line, along with the start of the input.
  OpenElement(out, "span", box, "iw-control iw-check", ControlStyle(box, Sizing::kDesigned, false));
  out += "><input type=\"checkbox\"";
  AppendAttribute(out, "name", box.Name);
  AppendAttribute(out, "id", input_id);
  out += " value=\"on\"";
  if (box.Checked()) out += " checked";
  AppendTabIndex(out, box, true);
  const bool locked = !box.Enabled || !box.Editable;
  if (locked) out += " disabled";
  out += "><label";
  AppendAttribute(out, "for", input_id);
  out += '>';
  out += HtmlEscape(box.Caption());
  out += "</label>";
  // A disabled box posts nothing; its state must still reach the server.
  if (locked && box.Checked()) AppendHiddenInput(out, box.Name, "on");
  out += "</span>\n";
}

// A disabled control gets neither attribute, so its markup names no action. For a link this
// matters most, as an anchor has no disabled state of its own.
void AppendEventAttributes(std::string& out, const TIWControl& control, bool validate) {
  if (!control.Enabled) return;
  AppendAttribute(out, "data-iw-action", control.Name);
  if (validate) out += " data-iw-validate";
}

void AppendButton(std::string& out, const TIWButton& button) {
  StyleBuilder style = ControlStyle(button, Sizing::kDesigned, false);
  style.AddColor("background-color", button.Color);
  // The type is given because a button inside a form submits it by default; with type "button" a
  // click does nothing until a script acts on it.
  out += "<button type=\"button\"";
  AppendAttribute(out, "name", button.Name);
  AppendAttribute(out, "id", button.Name);
  AppendAttribute(out, "class", "iw-control iw-button");
  AppendAttribute(out, "style", style.Text());
  AppendTabIndex(out, button, true);
  if (!button.Enabled) out += " disabled";
  AppendEventAttributes(out, button, button.DoSubmitValidation);
  out += '>';
  out += HtmlEscape(button.Caption());
  out += "</button>\n";
}

void AppendLink(std::string& out, const TIWLink& link) {
  StyleBuilder style = ControlStyle(link, Sizing::kDesigned, true);
  AddAlignment(style, link.Alignment);
  style.AddColor("background-color", link.Color);
  OpenElement(out, "a", link, "iw-control iw-link", style);
  // An anchor without an href is no link to the browser: it would not take the keyboard focus or
  // look like one.
  AppendAttribute(out, "href", "#");
  AppendTabIndex(out, link, true);
  AppendEventAttributes(out, link, link.DoSubmitValidation);
  out += '>';
  out += link.RawText ? link.Caption() : HtmlEscape(link.Caption());
  out += "</a>\n";
}

// The casts are tried in turn and the first match wins, so a class derived from another listed one
// would have to be tested before its base. A control that matches none stops a debug build; with
// assertions off it writes nothing.
void AppendControl(std::string& out, const TIWControl& control) {
  if (const auto* label = dynamic_cast<const TIWLabel*>(&control)) return AppendLabel(out, *label);
  if (const auto* edit = dynamic_cast<const TIWEdit*>(&control)) return AppendEdit(out, *edit);
  if (const auto* box = dynamic_cast<const TIWCheckBox*>(&control)) {
    return AppendCheckBox(out, *box);
  }
  if (const auto* button = dynamic_cast<const TIWButton*>(&control)) {
    return AppendButton(out, *button);
  }
  if (const auto* link = dynamic_cast<const TIWLink*>(&control)) return AppendLink(out, *link);
  assert(false && "a control class without markup");
}

// True when the visitor's device is among those the server lists for special support; RenderPage
// then adds the viewport line.
bool WantsViewport(const BrowserKind& browser, const TIWServerSettings& server) {
  return server.SpecialDeviceSupport.Contains(browser.device);
}

void AppendStartScript(std::string& out, const PageContext& context) {
  out += "<script>";
  // Going one step forward does nothing on the newest page, but sends a visitor who came back with
  // the Back button forward again.
  if (!context.server->HistoryEnabled) out += "history.go(1);";
  out += "acesso.Start({lockUntilLoaded:";
  out += context.page->LockUntilLoaded ? "true" : "false";
  out += ",lockOnSubmit:";
  out += context.page->LockOnSubmit ? "true" : "false";
  out += ",alerts:[";
  bool first = true;
  for (const std::string& alert : context.alerts) {
    // The comma goes before each alert but the first, so no alerts give an empty array and two
    // alerts give one comma. JsStringLiteral supplies the quotes.
    if (!first) out += ',';
    first = false;
    out += JsStringLiteral(alert);
  }
  out += "]});</script>\n";
}

void SetNotCacheable(TWebResponse& response) {
  response.SetCustomHeader("Cache-Control", "no-store, no-cache, must-revalidate");
  response.SetCustomHeader("Pragma", "no-cache");
  response.SetCustomHeader("Expires", "Thu, 01 Jan 1970 00:00:00 GMT");
}

// Head and the restart block shared by the time-out and error pages.
std::string PlatformPageHead(const TIWServerSettings& server) {
  // The head element is left open on purpose: both callers write its end tag themselves, after
  // anything they want to add.
  std::string out = "<!DOCTYPE html>\n<html>\n<head>\n";
  out += "<meta charset=\"" + HtmlEscape(CharSetOf(server)) + "\">\n";
  out += "<title>" + HtmlEscape(server.Description + " Error") + "</title>\n";
  return out;
}

void AppendRestartLink(std::string& out, const TIWServerSettings& server) {
  out += "<p>";
  out += kRestartSentence;
  // The target "_top" makes the restart replace the whole window, even when the page is shown
  // inside a frame.
  out += "</p>\n<p><a href=\"/\" target=\"_top\">Click here to restart ";
  out += HtmlEscape(server.Description);
  out += "</a></p>\n";
}

}  // namespace

namespace {

// Without DebugHTML the markup carries no line breaks between its elements. Only a break
// between a tag's end and the next tag goes: text, attribute values and scripts never hold
// a raw "<", so no content is touched.
std::string Compact(std::string html, const TIWServerSettings& server) {
  if (server.DebugHTML) return html;
  std::string out;
  out.reserve(html.size());
  for (std::size_t i = 0; i < html.size(); ++i) {
    // Neighbours are read from the input, not from what has been kept. A single break between two
    // tags goes, as does one after the last tag; a break between words stays. Of two breaks in a
    // row neither goes, since the first is not followed by a tag and the second does not follow
    // one.
    const bool between_tags = html[i] == '\n' && i > 0 && html[i - 1] == '>' &&
                              (i + 1 == html.size() || html[i + 1] == '<');
    if (!between_tags) out += html[i];
  }
  return out;
}

}  // namespace

// Page and server settings must both be set; the context's other fields fill the hidden inputs,
// the area size, the alerts and the controls. The result is only returned, so the caller puts it
// into a response.
std::string RenderPage(const PageContext& context) {
  assert(context.page != nullptr && context.server != nullptr);
  const TIWPageSettings& page = *context.page;
  const TIWServerSettings& server = *context.server;

  std::string out;
  out.reserve(4096);
  out += "<!DOCTYPE html>\n<html";
  if (!page.LeftToRight) out += " dir=\"rtl\"";
  out += ">\n<head>\n<meta charset=\"" + HtmlEscape(CharSetOf(server)) + "\">\n";
  out += "<meta http-equiv=\"MSThemeCompatible\" content=\"";
  out += page.XPTheme ? "yes" : "no";
  out += "\">\n";
  if (!server.EnableImageToolbar) out += "<meta http-equiv=\"imagetoolbar\" content=\"no\">\n";
  if (WantsViewport(context.browser, server)) {
    out += "<meta name=\"viewport\" content=\"";
    out += kViewport;
    out += "\">\n";
  }
  if (!page.Title.empty()) out += "<title>" + HtmlEscape(page.Title) + "</title>\n";
  out += "<link rel=\"stylesheet\" href=\"" + ResourceAddress("page.css") + "\">\n";
  out += "<script src=\"" + ResourceAddress("page.js") + "\"></script>\n";
  // The rule is written only for a colour that has a CSS form; otherwise the page keeps the
  // background from its style sheet.
  if (auto background = page.BGColor.Css()) {
    out += "<style>html,body{background-color:" + *background + "}</style>\n";
  }
  out += "</head>\n<body>\n";

  // The lock layer is always in the page. LockUntilLoaded only decides whether it starts switched
  // on, so it can cover the page before the script at the end has run.
  out += "<div id=\"IW_Lock\" class=\"";
  out += page.LockUntilLoaded ? "iw-lock iw-on" : "iw-lock";
  out += "\">";
  if (server.ShowLoadingAnimation) {
    out +=
        "<img src=\"" + ResourceAddress("loading.svg") + "\" width=\"32\" height=\"32\" alt=\"\">";
  }
  out += "</div>\n";

  out += "<form method=\"post\" action=\"" + HtmlEscape(ExecAddress(server)) + "\">\n";
  // These inputs come before the controls within the form and are posted with them: they tell the
  // server which session, page state and form the post belongs to.
  AppendHiddenInput(out, "IW_SessionID_", context.session_id);
  AppendHiddenInput(out, "IW_TrackID_", std::to_string(context.track_id));
  AppendHiddenInput(out, "IW_FormName", context.form_name);
  AppendHiddenInput(out, "IW_FormClass", context.form_class);
  AppendHiddenInput(out, "IW_Action", "");
  AppendHiddenInput(out, "IW_ActionParam", "");

  StyleBuilder area;
  // Width and height fall back separately. With a page designed 800 wide, a known window width of
  // 1280 gives 1280px and an unknown one, 0, gives 800px.
  area.AddPx("width", context.window_width > 0 ? context.window_width : page.Width);
  area.AddPx("height", context.window_height > 0 ? context.window_height : page.Height);
  out += "<div id=\"IW_Page\"";
  AppendAttribute(out, "style", area.Text());
  out += ">\n";
  for (const auto& control : context.controls) {
    // A control skipped here leaves no trace, so it posts nothing. With RenderInvisibleControls it
    // is written, and ControlStyle hides it.
    if (!control->Visible && !page.RenderInvisibleControls) continue;
    AppendControl(out, *control);
  }
  out += "</div>\n</form>\n";
  // Placed after the form, so the controls already exist in the document when the script runs;
  // page.js, linked in the head, has been loaded by then.
  AppendStartScript(out, context);
  out += "</body>\n</html>\n";
  return Compact(std::move(out), server);
}

// Answers with a page whose only job is to post the window's inner size back, along with the
// session id. A browser without scripts stays on it and sees the noscript text.
void WriteMeasuringPage(TWebResponse& response, std::string_view session_id,
                        const TIWServerSettings& server) {
  response.StatusCode = 200;
  // With no reason set, WireText falls back to the standard one for the status.
  response.ReasonString.clear();
  response.ContentType = "text/html; charset=UTF-8";
  SetNotCacheable(response);

  std::string out = "<!DOCTYPE html>\n<html>\n<head>\n";
  out += "<meta charset=\"" + HtmlEscape(CharSetOf(server)) + "\">\n";
  out += "</head>\n<body>\n";
  out += "<form method=\"post\" action=\"" + HtmlEscape(ExecAddress(server)) + "\">\n";
  AppendHiddenInput(out, "IW_SessionID_", session_id);
  AppendHiddenInput(out, "IW_TrackID_", "0");
  AppendHiddenInput(out, "IW_width", "");
  AppendHiddenInput(out, "IW_height", "");
  out += "</form>\n";
  out +=
      "<noscript>Your browser does not seem to support JavaScript. Please make sure it is "
      "supported and activated</noscript>\n";
  // Waits for the load event before reading the size, then fills the two inputs by name and
  // submits. The page has a single form, so forms[0] is the right one.
  out +=
      "<script>window.addEventListener('load',function(){var f=document.forms[0];"
      "f.elements['IW_width'].value=String(window.innerWidth);"
      "f.elements['IW_height'].value=String(window.innerHeight);f.submit();});</script>\n";
  out += "</body>\n</html>\n";
  response.Content = Compact(std::move(out), server);
}

void WriteTimeoutPage(TWebResponse& response, const TIWServerSettings& server) {
  response.StatusCode = 500;
  // Takes the place of the standard reason, so the status line reads "500 Server error".
  response.ReasonString = "Server error";
  response.ContentType = "text/html; charset=UTF-8";
  response.SetCustomHeader("Pragma", "no-cache");

  std::string out = PlatformPageHead(server);
  out += "</head>\n<body>\n<h1>A time-out has occurred</h1>\n<p>within ";
  out += HtmlEscape(server.Description);
  out += ".</p>\n";
  AppendRestartLink(out, server);
  // Shown inside a frame, the page takes over the whole window. It runs last, so that the
  // copy holds the whole page, and in one statement, since the copy removes this frame.
  out +=
      "<script>if(window.top!==window.self){try{window.top.document.documentElement.innerHTML="
      "document.documentElement.innerHTML;}catch(e){}}</script>\n";
  out += "</body>\n</html>\n";
  response.Content = Compact(std::move(out), server);
}

void WriteErrorPage(TWebResponse& response, const TIWServerSettings& server,
                    std::string_view message, int status) {
  response.StatusCode = status;
  // Only 500 gets a wording of its own. For another status the reason is empty and WireText
  // supplies the standard one: 404 goes out as "404 Not Found".
  response.ReasonString = status == 500 ? "Server error" : "";
  response.ContentType = "text/html; charset=UTF-8";

  std::string out = PlatformPageHead(server);
  out += "</head>\n<body>\n<h1>An unhandled application error has occured within ";
  out += HtmlEscape(server.Description);
  out += ".</h1>\n";
  out +=
      "<p>Depending on the error condition, it might be possible to restart the "
      "application.</p>\n";
  AppendRestartLink(out, server);
  out += "<h2>Error message raised by the application:</h2>\n";
  // The pre-wrap style keeps the line breaks and runs of blanks of a message that spans several
  // lines; HTML would otherwise fold them into single blanks.
  out += "<p style=\"color:#FF0000;font-weight:bold;white-space:pre-wrap\">";
  out += HtmlEscape(message);
  out += "</p>\n</body>\n</html>\n";
  response.Content = Compact(std::move(out), server);
}

// Needs no server settings: the text is fixed, and its line breaks stay whatever DebugHTML says.
void WriteDeviceNotSupported(TWebResponse& response) {
  response.StatusCode = 200;
  response.ReasonString.clear();
  response.ContentType = "text/html; charset=UTF-8";
  response.Content =
      "<html>\n<head>\n<meta charset=\"UTF-8\">\n</head>\n<body>\n<p>Device not supported</p>\n"
      "</body>\n</html>\n";
}

}  // namespace acesso
