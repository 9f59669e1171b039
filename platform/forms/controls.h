#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/forms/graphics.h"
#include "platform/forms/shared_text.h"
#include "platform/forms/stored_definition.h"

namespace acesso {

class TIWAppForm;
class TWebRequest;

// Root of every component; senders of events are passed as TObject&.
class TObject {
 public:
  virtual ~TObject() = default;
};

// A control's event handler, bound by name from the stored definition to a page method.
using TNotifyEvent = void (*)(TIWAppForm& page, TObject& sender);

// The mouse pointer over a control, by its stored name.
enum class TCursor : std::uint8_t {
  crAuto,
  crDefault,
  crArrow,
  crCrossHair,
  crHandPoint,
  crHelp,
  crIBeam,
  crHourGlass,
  crMove,
  crNo
};

// The concrete class of a control, for code that handles each class in its own way: a
// `switch` without `default`, so that the compiler names a class left out (-Wswitch).
enum class TControlKind : std::uint8_t { kLabel, kEdit, kCheckBox, kButton, kLink };

// Settings shared by every control.
class TIWControl : public TObject {
 public:
  // Copies keep every setting and drop the page binding; a page clones its prototypes.
  virtual std::unique_ptr<TIWControl> Clone() const = 0;
  // The class name used in stored definitions ("TIWEdit", ...).
  virtual std::string_view ClassName() const = 0;
  // The concrete class: the kKind of the class this object is.
  virtual TControlKind Kind() const = 0;
  // Applies one stored setting; throws Error for a setting the class does not have.
  virtual void SetProperty(const StoredSetting& s, const StoredObject& where);
  // Takes this control's posted value from a submit (edits: the text; boxes: "on").
  virtual void ApplyPosted(const TWebRequest& /*request*/) {}
  // True for controls whose click submits the page (buttons, links).
  virtual bool SubmitsOnClick() const { return false; }

  // Texts from the definition: a page's controls share them with their prototypes.
  SharedText Name;
  SharedText FriendlyName;
  SharedText Hint;
  SharedText OnClickName;  // handler name bound in the definition, empty when none
  int Left = 0, Top = 0, Width = 0, Height = 0;
  int TabOrder = -1;  // -1: not in the tab sequence
  int ZIndex = 0;
  TIWFont Font;
  TNotifyEvent OnClick = nullptr;
  TIWAppForm* Parent = nullptr;  // the page; not owning
  // The one-byte members together and the render options as bits: every page holds a copy
  // of each control, and so the members fill the object without padding.
  bool Visible = true;
  bool Enabled = true;
  bool ShowHint = true;
  bool ParentShowHint = true;
  bool IW50Hint = false;
  bool RenderSize = true;
  TCursor Cursor = TCursor::crAuto;
  struct {
    bool RenderSize : 1 = true;
    bool RenderPosition : 1 = true;
    bool RenderFont : 1 = true;
    bool RenderZIndex : 1 = true;
    bool RenderVisibility : 1 = true;
    bool RenderStatus : 1 = true;
    bool RenderAbsolute : 1 = true;
  } StyleRenderOptions;

 protected:
  TIWControl() = default;
  TIWControl(const TIWControl&) = default;
};

enum class TAlignment : std::uint8_t { taLeftJustify, taRightJustify, taCenter };

enum class TCheckBoxStyle : std::uint8_t { stNormal, stCool };

class TIWLabel final : public TIWControl {
 public:
  static constexpr TControlKind kKind = TControlKind::kLabel;
  std::unique_ptr<TIWControl> Clone() const override;
  std::string_view ClassName() const override { return "TIWLabel"; }
  TControlKind Kind() const override { return kKind; }
  void SetProperty(const StoredSetting& s, const StoredObject& where) override;

  const std::string& Caption() const { return caption_.Text(); }
  void SetCaption(std::string_view caption) { caption_ = caption; }

  bool AutoSize = true;
  bool RawText = false;
  bool NoWrap = false;
  bool ConvertSpaces = false;
  bool HasTabOrder = false;
  TAlignment Alignment = TAlignment::taLeftJustify;
  TColor BGColor;

 private:
  SharedText caption_;  // the prototype's until the program sets another
};

class TIWEdit final : public TIWControl {
 public:
  static constexpr TControlKind kKind = TControlKind::kEdit;
  std::unique_ptr<TIWControl> Clone() const override;
  std::string_view ClassName() const override { return "TIWEdit"; }
  TControlKind Kind() const override { return kKind; }
  void SetProperty(const StoredSetting& s, const StoredObject& where) override;
  void ApplyPosted(const TWebRequest& request) override;

  const std::string& Text() const { return text_.Text(); }
  // Text set by the program; it is written back into the page, unlike a posted password.
  void SetText(std::string_view text) {
    text_ = text;
    text_posted_ = false;
  }
  // True when Text() is what the browser posted, not what the program set.
  bool TextPosted() const { return text_posted_; }

  bool PasswordPrompt = false;
  int MaxLength = 0;
  bool ReadOnly = false;
  bool Required = false;
  bool Editable = true;
  bool NonEditableAsLabel = false;
  bool DoSubmitValidation = true;
  bool SubmitOnAsyncEvent = true;
  TAlignment Alignment = TAlignment::taLeftJustify;
  TColor BGColor;
  TColor FocusColor;

 private:
  // Replaced whole, never edited in place; empty, as on a fresh page, it costs nothing.
  SharedText text_;
  bool text_posted_ = false;
};

class TIWCheckBox final : public TIWControl {
 public:
  static constexpr TControlKind kKind = TControlKind::kCheckBox;
  std::unique_ptr<TIWControl> Clone() const override;
  std::string_view ClassName() const override { return "TIWCheckBox"; }
  TControlKind Kind() const override { return kKind; }
  void SetProperty(const StoredSetting& s, const StoredObject& where) override;
  void ApplyPosted(const TWebRequest& request) override;

  bool Checked() const { return checked_; }
  void SetChecked(bool checked) { checked_ = checked; }
  const std::string& Caption() const { return caption_.Text(); }
  void SetCaption(std::string_view caption) { caption_ = caption; }

  bool Editable = true;
  bool DoSubmitValidation = true;
  bool SubmitOnAsyncEvent = true;
  TCheckBoxStyle Style = TCheckBoxStyle::stNormal;

 private:
  bool checked_ = false;
  SharedText caption_;  // the prototype's until the program sets another
};

class TIWButton final : public TIWControl {
 public:
  static constexpr TControlKind kKind = TControlKind::kButton;
  std::unique_ptr<TIWControl> Clone() const override;
  std::string_view ClassName() const override { return "TIWButton"; }
  TControlKind Kind() const override { return kKind; }
  void SetProperty(const StoredSetting& s, const StoredObject& where) override;
  bool SubmitsOnClick() const override { return true; }

  const std::string& Caption() const { return caption_.Text(); }
  void SetCaption(std::string_view caption) { caption_ = caption; }

  bool DoSubmitValidation = true;
  TColor Color;

 private:
  SharedText caption_;  // the prototype's until the program sets another
};

class TIWLink final : public TIWControl {
 public:
  static constexpr TControlKind kKind = TControlKind::kLink;
  std::unique_ptr<TIWControl> Clone() const override;
  std::string_view ClassName() const override { return "TIWLink"; }
  TControlKind Kind() const override { return kKind; }
  void SetProperty(const StoredSetting& s, const StoredObject& where) override;
  bool SubmitsOnClick() const override { return true; }

  const std::string& Caption() const { return caption_.Text(); }
  void SetCaption(std::string_view caption) { caption_ = caption; }

  bool DoSubmitValidation = true;
  bool RawText = false;
  TAlignment Alignment = TAlignment::taLeftJustify;
  TColor Color;

 private:
  SharedText caption_;  // the prototype's until the program sets another
};

// A new control of the named class ("TIWEdit", ...); nullptr for an unknown class name.
std::unique_ptr<TIWControl> NewControl(std::string_view class_name);

}  // namespace acesso
