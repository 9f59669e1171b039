/*
 * Turns the settings of a stored definition into control objects and takes in the values a browser
 * posts back. NewControl makes an object from its class name, SetProperty then fills it one
 * setting at a time, and Clone copies a finished prototype for a page. Each concrete class looks
 * in its own table first and hands what it does not find to TIWControl, whose table is the last
 * one and rejects unknown names. After that, ApplyPosted changes only what a user can edit: an
 * edit's text and a box's tick.
 */
#include "platform/forms/controls.h"

#include <array>
#include <limits>
#include <optional>

#include "platform/web/web_request.h"

namespace acesso {
namespace {

// Bounds stored positions, sizes and ZIndex, so that Left + Width is at most 200,000 and sums of a
// few such values stay far from int overflow.
constexpr int kMaxCoordinate = 100'000;
constexpr int kMaxInt = std::numeric_limits<int>::max();

// The array size is written out, and a row beyond it fails to compile, so raise the count when a
// new TCursor value gets its row.
constexpr std::array<EnumName<TCursor>, 10> kCursorNames = {{
    {"crAuto", TCursor::crAuto},
    {"crDefault", TCursor::crDefault},
    {"crArrow", TCursor::crArrow},
    {"crCrossHair", TCursor::crCrossHair},
    {"crHandPoint", TCursor::crHandPoint},
    {"crHelp", TCursor::crHelp},
    {"crIBeam", TCursor::crIBeam},
    {"crHourGlass", TCursor::crHourGlass},
    {"crMove", TCursor::crMove},
    {"crNo", TCursor::crNo},
}};

constexpr std::array<EnumName<TAlignment>, 3> kAlignmentNames = {{
    {"taLeftJustify", TAlignment::taLeftJustify},
    {"taRightJustify", TAlignment::taRightJustify},
    {"taCenter", TAlignment::taCenter},
}};

constexpr std::array<EnumName<TCheckBoxStyle>, 2> kCheckBoxStyleNames = {{
    {"stNormal", TCheckBoxStyle::stNormal},
    {"stCool", TCheckBoxStyle::stCool},
}};

using Options = decltype(TIWControl::StyleRenderOptions);

// A row for one of the render options, which are bit-fields and so have no member pointer.
SettingEntry<TIWControl> RenderOption(std::string_view name, void (*set)(Options&, bool)) {
  // The lambda keeps `set` by value as a plain function pointer, so the row stays usable in a
  // static table after this call has returned.
  return {name, [set](TIWControl& c, const StoredSetting& s, const StoredObject& where) {
            set(c.StyleRenderOptions, AsBool(s, where));
          }};
}

// C is deduced from *this inside each final class's Clone, so the copy constructor used is that of
// the object's real class and takes the derived members too.
template <class C>
std::unique_ptr<TIWControl> CloneOf(const C& control) {
  auto copy = std::make_unique<C>(control);
  // The copy constructor carried Parent over; without this line, a copy of a control that sits on
  // a page would still point to that page.
  copy->Parent = nullptr;
  return copy;
}

}  // namespace

// The end of the chain for the derived overrides. "Left" on a TIWButton is found here, while
// "Text" on a TIWButton is in neither table and throws Error.
void TIWControl::SetProperty(const StoredSetting& s, const StoredObject& where) {
  using C = TIWControl;
  // Built once, on the first call, and shared by all controls, so its rows must not refer to a
  // particular object. The Font.Size range keeps PixelSize() for stored sizes between 1 * 96 / 72
  // = 1 and 1000 * 96 / 72 = 1333, so it cannot round down to 0.
  static const SettingTable<TIWControl> kTable = {
      Bind("Left", &C::Left, IntValue{-kMaxCoordinate, kMaxCoordinate}),
      Bind("Top", &C::Top, IntValue{-kMaxCoordinate, kMaxCoordinate}),
      Bind("Width", &C::Width, IntValue{0, kMaxCoordinate}),
      Bind("Height", &C::Height, IntValue{0, kMaxCoordinate}),
      Bind("TabOrder", &C::TabOrder, IntValue{-1, kMaxInt - 1}),
      Bind("ZIndex", &C::ZIndex, IntValue{-kMaxCoordinate, kMaxCoordinate}),
      Bind("Visible", &C::Visible, BoolValue{}),
      Bind("Enabled", &C::Enabled, BoolValue{}),
      Bind("ShowHint", &C::ShowHint, BoolValue{}),
      Bind("ParentShowHint", &C::ParentShowHint, BoolValue{}),
      Bind("IW50Hint", &C::IW50Hint, BoolValue{}),
      Bind("Hint", &C::Hint, TextValue{}),
      Bind("Cursor", &C::Cursor, EnumValue{kCursorNames}),
      Bind("RenderSize", &C::RenderSize, BoolValue{}),
      RenderOption("StyleRenderOptions.RenderSize", [](Options& o, bool v) { o.RenderSize = v; }),
      RenderOption("StyleRenderOptions.RenderPosition",
                   [](Options& o, bool v) { o.RenderPosition = v; }),
      RenderOption("StyleRenderOptions.RenderFont", [](Options& o, bool v) { o.RenderFont = v; }),
      RenderOption("StyleRenderOptions.RenderZIndex",
                   [](Options& o, bool v) { o.RenderZIndex = v; }),
      RenderOption("StyleRenderOptions.RenderVisibility",
                   [](Options& o, bool v) { o.RenderVisibility = v; }),
      RenderOption("StyleRenderOptions.RenderStatus",
                   [](Options& o, bool v) { o.RenderStatus = v; }),
      RenderOption("StyleRenderOptions.RenderAbsolute",
                   [](Options& o, bool v) { o.RenderAbsolute = v; }),
      Bind("Font.FontName", Nested(&C::Font, &TIWFont::FontName), TextValue{}),
      Bind("Font.Size", Nested(&C::Font, &TIWFont::Size), IntValue{1, 1000}),
      {"Font.Style", [](C& c, const StoredSetting& setting,
                        const StoredObject& object) { c.Font.SetStyle(setting, object); }},
      Bind("Font.Color", Nested(&C::Font, &TIWFont::Color), ColourValue{}),
      Bind("FriendlyName", &C::FriendlyName, TextValue{}),
      // Client-side scripts of a control's own are not supported; only the empty set is.
      Check("ScriptEvents", EmptySetValue{}),
      // Only a control whose click submits has the setting; the page binds the handler.
      {"OnClick",
       [](C& c, const StoredSetting& setting, const StoredObject& object) {
         // The virtual call lets buttons and links through; OnClick on a label, edit or check box
         // gets the same error as a misspelt setting.
         if (!c.SubmitsOnClick()) ThrowUnknownSetting(setting, object);
         // Only the name is stored; the OnClick pointer is left as it was.
         c.OnClickName = AsText(setting, object);
       }},
  };
  kTable.Apply(*this, s, where);
}

std::unique_ptr<TIWControl> TIWLabel::Clone() const { return CloneOf(*this); }

// The table is local to this member function, which is what lets it take the address of the
// private caption_.
void TIWLabel::SetProperty(const StoredSetting& s, const StoredObject& where) {
  using C = TIWLabel;
  static const SettingTable<TIWLabel> kTable = {
      Bind("Caption", &C::caption_, TextValue{}),
      Bind("AutoSize", &C::AutoSize, BoolValue{}),
      Bind("RawText", &C::RawText, BoolValue{}),
      Bind("NoWrap", &C::NoWrap, BoolValue{}),
      Bind("ConvertSpaces", &C::ConvertSpaces, BoolValue{}),
      Bind("HasTabOrder", &C::HasTabOrder, BoolValue{}),
      Bind("Alignment", &C::Alignment, EnumValue{kAlignmentNames}),
      Bind("BGColor", &C::BGColor, ColourValue{}),
  };
  // The qualified call matters: a plain SetProperty would dispatch back to this override and
  // recurse without end.
  if (!kTable.TryApply(*this, s, where)) TIWControl::SetProperty(s, where);
}

std::unique_ptr<TIWControl> TIWEdit::Clone() const { return CloneOf(*this); }

// A stored Text goes straight into text_ and leaves text_posted_ alone, so an edit filled from its
// definition does not count as posted.
void TIWEdit::SetProperty(const StoredSetting& s, const StoredObject& where) {
  using C = TIWEdit;
  static const SettingTable<TIWEdit> kTable = {
      Bind("Text", &C::text_, TextValue{}),
      Bind("PasswordPrompt", &C::PasswordPrompt, BoolValue{}),
      Bind("MaxLength", &C::MaxLength, IntValue{0, kMaxInt}),
      Bind("ReadOnly", &C::ReadOnly, BoolValue{}),
      Bind("Required", &C::Required, BoolValue{}),
      Bind("Editable", &C::Editable, BoolValue{}),
      Bind("NonEditableAsLabel", &C::NonEditableAsLabel, BoolValue{}),
      Bind("DoSubmitValidation", &C::DoSubmitValidation, BoolValue{}),
      Bind("SubmitOnAsyncEvent", &C::SubmitOnAsyncEvent, BoolValue{}),
      Bind("Alignment", &C::Alignment, EnumValue{kAlignmentNames}),
      Bind("BGColor", &C::BGColor, ColourValue{}),
      Bind("FocusColor", &C::FocusColor, ColourValue{}),
  };
  if (!kTable.TryApply(*this, s, where)) TIWControl::SetProperty(s, where);
}

void TIWEdit::ApplyPosted(const TWebRequest& request) {
  // A missing field leaves the text and its flag as they were, while a field posted empty still
  // holds a value and clears the text.
  if (std::optional<std::string> value = request.Field(Name)) {
    text_ = *value;
    text_posted_ = true;
  }
}

std::unique_ptr<TIWControl> TIWCheckBox::Clone() const { return CloneOf(*this); }

// Checked is only the starting state: Clone carries it to the page's copy, and ApplyPosted
// overwrites it.
void TIWCheckBox::SetProperty(const StoredSetting& s, const StoredObject& where) {
  using C = TIWCheckBox;
  static const SettingTable<TIWCheckBox> kTable = {
      Bind("Caption", &C::caption_, TextValue{}),
      Bind("Checked", &C::checked_, BoolValue{}),
      Bind("Editable", &C::Editable, BoolValue{}),
      Bind("DoSubmitValidation", &C::DoSubmitValidation, BoolValue{}),
      Bind("SubmitOnAsyncEvent", &C::SubmitOnAsyncEvent, BoolValue{}),
      Bind("Style", &C::Style, EnumValue{kCheckBoxStyleNames}),
  };
  if (!kTable.TryApply(*this, s, where)) TIWControl::SetProperty(s, where);
}

// An absent field unticks the box, where an edit would keep its value, so call this only for a
// submit of the page that holds the box. The match is exact: "ON" or "1" also gives false.
void TIWCheckBox::ApplyPosted(const TWebRequest& request) {
  // A ticked box posts "on"; a clear one posts nothing at all.
  checked_ = request.Field(Name) == std::optional<std::string>("on");
}

std::unique_ptr<TIWControl> TIWButton::Clone() const { return CloneOf(*this); }

// OnClick has no row here; it falls through to TIWControl, which accepts it because
// SubmitsOnClick() is true for this class.
void TIWButton::SetProperty(const StoredSetting& s, const StoredObject& where) {
  using C = TIWButton;
  static const SettingTable<TIWButton> kTable = {
      Bind("Caption", &C::caption_, TextValue{}),
      Bind("DoSubmitValidation", &C::DoSubmitValidation, BoolValue{}),
      Bind("Color", &C::Color, ColourValue{}),
  };
  if (!kTable.TryApply(*this, s, where)) TIWControl::SetProperty(s, where);
}

std::unique_ptr<TIWControl> TIWLink::Clone() const { return CloneOf(*this); }

void TIWLink::SetProperty(const StoredSetting& s, const StoredObject& where) {
  using C = TIWLink;
  static const SettingTable<TIWLink> kTable = {
      Bind("Caption", &C::caption_, TextValue{}),
      Bind("DoSubmitValidation", &C::DoSubmitValidation, BoolValue{}),
      Bind("RawText", &C::RawText, BoolValue{}),
      Bind("Alignment", &C::Alignment, EnumValue{kAlignmentNames}),
      Bind("Color", &C::Color, ColourValue{}),
  };
  if (!kTable.TryApply(*this, s, where)) TIWControl::SetProperty(s, where);
}

// The match is case-sensitive, and each name here must equal that class's ClassName(). The control
// comes with its default settings, an empty Name and no Parent. A new control class needs its own
// line here before a definition can use it.
std::unique_ptr<TIWControl> NewControl(std::string_view class_name) {
  if (class_name == "TIWLabel") return std::make_unique<TIWLabel>();
  if (class_name == "TIWEdit") return std::make_unique<TIWEdit>();
  if (class_name == "TIWCheckBox") return std::make_unique<TIWCheckBox>();
  if (class_name == "TIWButton") return std::make_unique<TIWButton>();
  if (class_name == "TIWLink") return std::make_unique<TIWLink>();
  return nullptr;
}

}  // namespace acesso
