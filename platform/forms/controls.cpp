#include "platform/forms/controls.h"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/core/error.h"
#include "platform/web/web_request.h"

namespace acesso {
namespace {

constexpr int kMaxCoordinate = 100'000;
constexpr int kMaxInt = std::numeric_limits<int>::max();

[[noreturn]] void FailAt(const StoredSetting& s, const StoredObject& where,
                         const std::string& what) {
  throw Error(where.origin + ":" + std::to_string(s.line) + ": " + what);
}

// The index of the setting's text in `allowed`; throws Error for any other text.
template <std::size_t N>
std::size_t AsEnumIndex(const StoredSetting& s, const StoredObject& where,
                        const std::array<std::string_view, N>& allowed) {
  const std::string& text = AsText(s, where);
  const auto found = std::find(allowed.begin(), allowed.end(), text);
  if (found == allowed.end()) FailAt(s, where, "setting " + s.name + " cannot be " + text);
  return static_cast<std::size_t>(found - allowed.begin());
}

TColor AsColour(const StoredSetting& s, const StoredObject& where) {
  const std::string& text = AsText(s, where);
  std::optional<TColor> colour = TColor::Parse(text);
  if (!colour) FailAt(s, where, "setting " + s.name + ": unknown colour " + text);
  return *colour;
}

TAlignment AsAlignment(const StoredSetting& s, const StoredObject& where) {
  // In the order of TAlignment.
  static constexpr std::array<std::string_view, 3> kNames = {"taLeftJustify", "taRightJustify",
                                                             "taCenter"};
  return static_cast<TAlignment>(AsEnumIndex(s, where, kNames));
}

void SetFontStyle(TIWFont& font, const StoredSetting& s, const StoredObject& where) {
  font.Bold = font.Italic = font.Underline = font.StrikeOut = false;
  for (const std::string& style : AsSet(s, where)) {
    if (style == "fsBold") {
      font.Bold = true;
    } else if (style == "fsItalic") {
      font.Italic = true;
    } else if (style == "fsUnderline") {
      font.Underline = true;
    } else if (style == "fsStrikeOut") {
      font.StrikeOut = true;
    } else {
      FailAt(s, where, "setting " + s.name + ": unknown font style " + style);
    }
  }
}

// Settings that a class has beyond the shared ones; each returns false for a name it lacks.
bool SetStoredCaption(std::string& caption, const StoredSetting& s, const StoredObject& where) {
  if (s.name != "Caption") return false;
  caption = AsText(s, where);
  return true;
}

template <class C>
std::unique_ptr<TIWControl> CloneOf(const C& control) {
  auto copy = std::make_unique<C>(control);
  copy->Parent = nullptr;
  return copy;
}

}  // namespace

void TIWControl::SetProperty(const StoredSetting& s, const StoredObject& where) {
  // In the order of TCursor.
  static constexpr std::array<std::string_view, 10> kCursors = {
      "crAuto", "crDefault", "crArrow",     "crCrossHair", "crHandPoint",
      "crHelp", "crIBeam",   "crHourGlass", "crMove",      "crNo"};
  const std::string& n = s.name;
  auto& options = StyleRenderOptions;
  if (n == "Left") {
    Left = AsInt(s, where, -kMaxCoordinate, kMaxCoordinate);
  } else if (n == "Top") {
    Top = AsInt(s, where, -kMaxCoordinate, kMaxCoordinate);
  } else if (n == "Width") {
    Width = AsInt(s, where, 0, kMaxCoordinate);
  } else if (n == "Height") {
    Height = AsInt(s, where, 0, kMaxCoordinate);
  } else if (n == "TabOrder") {
    TabOrder = AsInt(s, where, -1, kMaxInt - 1);
  } else if (n == "ZIndex") {
    ZIndex = AsInt(s, where, -kMaxCoordinate, kMaxCoordinate);
  } else if (n == "Visible") {
    Visible = AsBool(s, where);
  } else if (n == "Enabled") {
    Enabled = AsBool(s, where);
  } else if (n == "ShowHint") {
    ShowHint = AsBool(s, where);
  } else if (n == "ParentShowHint") {
    ParentShowHint = AsBool(s, where);
  } else if (n == "IW50Hint") {
    IW50Hint = AsBool(s, where);
  } else if (n == "Hint") {
    Hint = AsText(s, where);
  } else if (n == "Cursor") {
    Cursor = static_cast<TCursor>(AsEnumIndex(s, where, kCursors));
  } else if (n == "RenderSize") {
    RenderSize = AsBool(s, where);
  } else if (n == "StyleRenderOptions.RenderSize") {
    options.RenderSize = AsBool(s, where);
  } else if (n == "StyleRenderOptions.RenderPosition") {
    options.RenderPosition = AsBool(s, where);
  } else if (n == "StyleRenderOptions.RenderFont") {
    options.RenderFont = AsBool(s, where);
  } else if (n == "StyleRenderOptions.RenderZIndex") {
    options.RenderZIndex = AsBool(s, where);
  } else if (n == "StyleRenderOptions.RenderVisibility") {
    options.RenderVisibility = AsBool(s, where);
  } else if (n == "StyleRenderOptions.RenderStatus") {
    options.RenderStatus = AsBool(s, where);
  } else if (n == "StyleRenderOptions.RenderAbsolute") {
    options.RenderAbsolute = AsBool(s, where);
  } else if (n == "Font.FontName") {
    Font.FontName = AsText(s, where);
  } else if (n == "Font.Size") {
    Font.Size = AsInt(s, where, 1, 1000);
  } else if (n == "Font.Style") {
    SetFontStyle(Font, s, where);
  } else if (n == "Font.Color") {
    Font.Color = AsColour(s, where);
  } else if (n == "FriendlyName") {
    FriendlyName = AsText(s, where);
  } else if (n == "ScriptEvents") {
    // Client-side scripts of a control's own are not supported; only the empty set is.
    if (!AsSet(s, where).empty()) FailAt(s, where, "setting ScriptEvents must be empty");
  } else if (n == "OnClick" && SubmitsOnClick()) {
    OnClickName = AsText(s, where);
  } else {
    ThrowUnknownSetting(s, where);
  }
}

std::unique_ptr<TIWControl> TIWLabel::Clone() const { return CloneOf(*this); }

void TIWLabel::SetProperty(const StoredSetting& s, const StoredObject& where) {
  const std::string& n = s.name;
  if (SetStoredCaption(caption_, s, where)) return;
  if (n == "AutoSize") {
    AutoSize = AsBool(s, where);
  } else if (n == "RawText") {
    RawText = AsBool(s, where);
  } else if (n == "NoWrap") {
    NoWrap = AsBool(s, where);
  } else if (n == "ConvertSpaces") {
    ConvertSpaces = AsBool(s, where);
  } else if (n == "HasTabOrder") {
    HasTabOrder = AsBool(s, where);
  } else if (n == "Alignment") {
    Alignment = AsAlignment(s, where);
  } else if (n == "BGColor") {
    BGColor = AsColour(s, where);
  } else {
    TIWControl::SetProperty(s, where);
  }
}

std::unique_ptr<TIWControl> TIWEdit::Clone() const { return CloneOf(*this); }

void TIWEdit::SetProperty(const StoredSetting& s, const StoredObject& where) {
  const std::string& n = s.name;
  if (n == "Text") {
    text_ = AsText(s, where);
  } else if (n == "PasswordPrompt") {
    PasswordPrompt = AsBool(s, where);
  } else if (n == "MaxLength") {
    MaxLength = AsInt(s, where, 0, kMaxInt);
  } else if (n == "ReadOnly") {
    ReadOnly = AsBool(s, where);
  } else if (n == "Required") {
    Required = AsBool(s, where);
  } else if (n == "Editable") {
    Editable = AsBool(s, where);
  } else if (n == "NonEditableAsLabel") {
    NonEditableAsLabel = AsBool(s, where);
  } else if (n == "DoSubmitValidation") {
    DoSubmitValidation = AsBool(s, where);
  } else if (n == "SubmitOnAsyncEvent") {
    SubmitOnAsyncEvent = AsBool(s, where);
  } else if (n == "Alignment") {
    Alignment = AsAlignment(s, where);
  } else if (n == "BGColor") {
    BGColor = AsColour(s, where);
  } else if (n == "FocusColor") {
    FocusColor = AsColour(s, where);
  } else {
    TIWControl::SetProperty(s, where);
  }
}

void TIWEdit::ApplyPosted(const TWebRequest& request) {
  if (std::optional<std::string> value = request.Field(Name)) text_ = std::move(*value);
}

std::unique_ptr<TIWControl> TIWCheckBox::Clone() const { return CloneOf(*this); }

void TIWCheckBox::SetProperty(const StoredSetting& s, const StoredObject& where) {
  // In the order of TCheckBoxStyle.
  static constexpr std::array<std::string_view, 2> kStyles = {"stNormal", "stCool"};
  const std::string& n = s.name;
  if (SetStoredCaption(caption_, s, where)) return;
  if (n == "Checked") {
    checked_ = AsBool(s, where);
  } else if (n == "Editable") {
    Editable = AsBool(s, where);
  } else if (n == "DoSubmitValidation") {
    DoSubmitValidation = AsBool(s, where);
  } else if (n == "SubmitOnAsyncEvent") {
    SubmitOnAsyncEvent = AsBool(s, where);
  } else if (n == "Style") {
    Style = static_cast<TCheckBoxStyle>(AsEnumIndex(s, where, kStyles));
  } else {
    TIWControl::SetProperty(s, where);
  }
}

void TIWCheckBox::ApplyPosted(const TWebRequest& request) {
  // A ticked box posts "on"; a clear one posts nothing at all.
  checked_ = request.Field(Name) == std::optional<std::string>("on");
}

std::unique_ptr<TIWControl> TIWButton::Clone() const { return CloneOf(*this); }

void TIWButton::SetProperty(const StoredSetting& s, const StoredObject& where) {
  const std::string& n = s.name;
  if (SetStoredCaption(caption_, s, where)) return;
  if (n == "DoSubmitValidation") {
    DoSubmitValidation = AsBool(s, where);
  } else if (n == "Color") {
    Color = AsColour(s, where);
  } else {
    TIWControl::SetProperty(s, where);
  }
}

std::unique_ptr<TIWControl> TIWLink::Clone() const { return CloneOf(*this); }

void TIWLink::SetProperty(const StoredSetting& s, const StoredObject& where) {
  const std::string& n = s.name;
  if (SetStoredCaption(caption_, s, where)) return;
  if (n == "DoSubmitValidation") {
    DoSubmitValidation = AsBool(s, where);
  } else if (n == "RawText") {
    RawText = AsBool(s, where);
  } else if (n == "Alignment") {
    Alignment = AsAlignment(s, where);
  } else if (n == "Color") {
    Color = AsColour(s, where);
  } else {
    TIWControl::SetProperty(s, where);
  }
}

std::unique_ptr<TIWControl> NewControl(std::string_view class_name) {
  if (class_name == "TIWLabel") return std::make_unique<TIWLabel>();
  if (class_name == "TIWEdit") return std::make_unique<TIWEdit>();
  if (class_name == "TIWCheckBox") return std::make_unique<TIWCheckBox>();
  if (class_name == "TIWButton") return std::make_unique<TIWButton>();
  if (class_name == "TIWLink") return std::make_unique<TIWLink>();
  return nullptr;
}

}  // namespace acesso
