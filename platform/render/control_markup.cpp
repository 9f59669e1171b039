#include "platform/render/control_markup.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <string_view>

#include "platform/render/font_family.h"
#include "platform/render/page_parts.h"
#include "platform/text/escape.h"

namespace acesso {
namespace {

// The control as the class its kind names.
template <class Control>
const Control& As(const TIWControl& control) {
  assert(control.Kind() == Control::kKind);
  return static_cast<const Control&>(control);
}

// CSS declarations of one control's style attribute.
class StyleBuilder {
 public:
  void Add(std::string_view property, std::string_view value) {
    text_ += property;
    text_ += ':';
    text_ += value;
    text_ += ';';
  }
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
  if (options.RenderZIndex) style.Add("z-index", std::to_string(control.ZIndex + 100));
  if (sizing == Sizing::kDesigned && control.RenderSize && options.RenderSize) {
    style.AddPx("width", control.Width);
    style.AddPx("height", control.Height);
  }
  if (options.RenderFont) {
    const TIWFont& font = control.Font;
    if (!font.FontName.Empty()) style.Add("font-family", CssFontFamily(font.FontName));
    style.AddPx("font-size", font.PixelSize());
    if (font.Bold) style.Add("font-weight", "bold");
    if (font.Italic) style.Add("font-style", "italic");
    std::string decoration;
    if (font.Underline) decoration = "underline";
    if (font.StrikeOut) decoration += decoration.empty() ? "line-through" : " line-through";
    // A link is underlined by the browser unless told otherwise.
    if (decoration.empty() && is_link) decoration = "none";
    if (!decoration.empty()) style.Add("text-decoration", decoration);
    style.AddColor("color", font.Color);
  }
  if (!control.Visible) style.Add("visibility", "hidden");
  return style;
}

void AddAlignment(StyleBuilder& style, TAlignment alignment) {
  if (alignment == TAlignment::taRightJustify) style.Add("text-align", "right");
  if (alignment == TAlignment::taCenter) style.Add("text-align", "center");
}

void WriteTabIndex(MarkupWriter& out, const TIWControl& control, bool in_tab_sequence) {
  // HTML's tabindex 0 means "after every positive one", so the sequence starts at 1.
  if (in_tab_sequence && control.TabOrder >= 0) {
    out.Attribute("tabindex", std::to_string(control.TabOrder + 1));
  }
}

// Starts an element with the control's id, classes and style.
void StartElement(MarkupWriter& out, std::string_view tag, const TIWControl& control,
                  std::string_view classes, const StyleBuilder& style) {
  out.Start(tag).Attribute("id", control.Name).Attribute("class", classes);
  out.Attribute("style", style.Text());
}

// A caption as markup: escaped with its line breaks as <br>, or as written when raw.
std::string LabelMarkup(std::string_view caption, bool raw, bool convert_spaces) {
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

void WriteTextLabel(MarkupWriter& out, const TIWControl& control, std::string_view markup,
                    bool auto_size, bool no_wrap, TAlignment alignment, const TColor& background,
                    bool in_tab_sequence) {
  StyleBuilder style =
      ControlStyle(control, auto_size ? Sizing::kToText : Sizing::kDesigned, false);
  AddAlignment(style, alignment);
  if (no_wrap) style.Add("white-space", "nowrap");
  style.AddColor("background-color", background);
  StartElement(out, "span", control,
               auto_size ? "iw-control iw-label iw-autosize" : "iw-control iw-label", style);
  WriteTabIndex(out, control, in_tab_sequence);
  out.Raw(markup).End("span").EndLine();
}

void WriteLabel(MarkupWriter& out, const TIWLabel& label) {
  WriteTextLabel(out, label, LabelMarkup(label.Caption(), label.RawText, label.ConvertSpaces),
                 label.AutoSize, label.NoWrap, label.Alignment, label.BGColor, label.HasTabOrder);
}

std::string Masked(std::string_view text) {
  // One "*" per character: count UTF-8 lead bytes, not continuation bytes.
  const auto count = std::count_if(text.begin(), text.end(), [](char ch) {
    return (static_cast<unsigned char>(ch) & 0xC0u) != 0x80u;
  });
  return std::string(static_cast<std::size_t>(count), '*');
}

void WriteEdit(MarkupWriter& out, const TIWEdit& edit) {
  // A password the browser posted never comes back in a page: whoever else holds the
  // session could read it there. What the program set (a placeholder) is written.
  const bool withheld = edit.PasswordPrompt && edit.TextPosted();
  const std::string_view text = withheld ? std::string_view() : std::string_view(edit.Text());
  if (!edit.Editable && edit.NonEditableAsLabel) {
    const std::string shown = edit.PasswordPrompt ? Masked(text) : std::string(text);
    WriteTextLabel(out, edit, HtmlEscape(shown), false, false, edit.Alignment, edit.BGColor, false);
    return;
  }
  StyleBuilder style = ControlStyle(edit, Sizing::kDesigned, false);
  AddAlignment(style, edit.Alignment);
  style.AddColor("background-color", edit.BGColor);
  out.Start("input").Attribute("type", edit.PasswordPrompt ? "password" : "text");
  out.Attribute("name", edit.Name).Attribute("id", edit.Name);
  out.Attribute("class", "iw-control iw-edit").Attribute("style", style.Text());
  out.Attribute("value", text);
  if (edit.MaxLength > 0) out.Attribute("maxlength", std::to_string(edit.MaxLength));
  WriteTabIndex(out, edit, true);
  // A disabled input would post nothing, so a locked field is read-only instead.
  if (edit.ReadOnly || !edit.Editable || !edit.Enabled) out.Flag("readonly");
  if (edit.Required) {
    out.Attribute("data-iw-required", edit.FriendlyName.Empty() ? edit.Name : edit.FriendlyName);
  }
  if (auto focus = edit.FocusColor.Css()) out.Attribute("data-iw-focus-color", *focus);
  out.EndLine();
}

void WriteCheckBox(MarkupWriter& out, const TIWCheckBox& box) {
  // The control's box is the span; the input inside it gets an id of its own for the label.
  const std::string input_id = box.Name.Text() + "_input";
  StartElement(out, "span", box, "iw-control iw-check",
               ControlStyle(box, Sizing::kDesigned, false));
  out.Start("input").Attribute("type", "checkbox").Attribute("name", box.Name);
  out.Attribute("id", input_id).Attribute("value", "on");
  if (box.Checked()) out.Flag("checked");
  WriteTabIndex(out, box, true);
  const bool locked = !box.Enabled || !box.Editable;
  if (locked) out.Flag("disabled");
  out.Start("label").Attribute("for", input_id).Text(box.Caption()).End("label");
  // A disabled box posts nothing; its state must still reach the server.
  if (locked && box.Checked()) WriteHiddenInput(out, box.Name, "on");
  out.End("span").EndLine();
}

void WriteEventAttributes(MarkupWriter& out, const TIWControl& control, bool validate) {
  if (!control.Enabled) return;
  out.Attribute("data-iw-action", control.Name);
  if (validate) out.Flag("data-iw-validate");
}

void WriteButton(MarkupWriter& out, const TIWButton& button) {
  StyleBuilder style = ControlStyle(button, Sizing::kDesigned, false);
  style.AddColor("background-color", button.Color);
  out.Start("button").Attribute("type", "button").Attribute("name", button.Name);
  out.Attribute("id", button.Name).Attribute("class", "iw-control iw-button");
  out.Attribute("style", style.Text());
  WriteTabIndex(out, button, true);
  if (!button.Enabled) out.Flag("disabled");
  WriteEventAttributes(out, button, button.DoSubmitValidation);
  out.Text(button.Caption()).End("button").EndLine();
}

void WriteLink(MarkupWriter& out, const TIWLink& link) {
  StyleBuilder style = ControlStyle(link, Sizing::kDesigned, true);
  AddAlignment(style, link.Alignment);
  style.AddColor("background-color", link.Color);
  StartElement(out, "a", link, "iw-control iw-link", style);
  out.Attribute("href", "#");
  WriteTabIndex(out, link, true);
  WriteEventAttributes(out, link, link.DoSubmitValidation);
  if (link.RawText) {
    out.Raw(link.Caption());
  } else {
    out.Text(link.Caption());
  }
  out.End("a").EndLine();
}

}  // namespace

void WriteControl(MarkupWriter& out, const TIWControl& control) {
  switch (control.Kind()) {
    case TControlKind::kLabel:
      return WriteLabel(out, As<TIWLabel>(control));
    case TControlKind::kEdit:
      return WriteEdit(out, As<TIWEdit>(control));
    case TControlKind::kCheckBox:
      return WriteCheckBox(out, As<TIWCheckBox>(control));
    case TControlKind::kButton:
      return WriteButton(out, As<TIWButton>(control));
    case TControlKind::kLink:
      return WriteLink(out, As<TIWLink>(control));
  }
  assert(false && "a control kind out of range");
}

}  // namespace acesso
