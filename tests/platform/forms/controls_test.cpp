/*
 * Checks the controls on their own, without a form: settings read from stored text, values posted
 * by a browser, and copies made by Clone. ControlDefinition wraps settings in a minimal page, and
 * Build parses that page, creates the control by class name and applies the settings one by one.
 * The tests then cast the result to its concrete class to read what was stored.
 */
#include "platform/forms/controls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/error.h"
#include "platform/web/web_request.h"

namespace acesso {
namespace {

using ::testing::HasSubstr;

// Applies every setting of the definition's first control to a new control of its class.
std::unique_ptr<TIWControl> Build(std::string_view definition) {
  // The file name appears in errors, together with the line of the setting at fault.
  const StoredObject page = ParseStoredDefinition(definition, "c.toml");
  const StoredObject& object = page.children.at(0);
  // An unknown class name yields a null pointer rather than an exception, so it has to be checked
  // before the control is used.
  std::unique_ptr<TIWControl> control = NewControl(object.class_name);
  if (!control) throw Error("unknown class " + object.class_name);
  control->Name = object.name;
  // Settings go in one at a time, in the order the parser kept, and the first bad one ends the
  // build with its exception.
  for (const StoredSetting& s : object.settings) control->SetProperty(s, object);
  return control;
}

std::string ControlDefinition(std::string_view cls, std::string_view settings) {
  return "name = \"p\"\nclass = \"T\"\n[[controls]]\nname = \"c\"\nclass = \"" + std::string(cls) +
         "\"\n" + std::string(settings);
}

TEST(TIWControl, TakesTheStoredSettingsOfEachClass) {
  auto edit = Build(ControlDefinition("TIWEdit", R"(Left = 171
Top = 94
Width = 196
Height = 21
TabOrder = 1
Font.FontName = "verdana"
Font.Size = 9
Font.Style = ["fsBold", "fsUnderline"]
Font.Color = "clNone"
StyleRenderOptions.RenderAbsolute = false
ParentShowHint = false
PasswordPrompt = true
FocusColor = "#102030"
Alignment = "taCenter"
ScriptEvents = []
Text = "x"
)"));
  // A cast to a reference throws std::bad_cast when NewControl made another class, so a wrong type
  // fails here and not as a null pointer later.
  const auto& e = dynamic_cast<const TIWEdit&>(*edit);
  EXPECT_EQ(e.Left, 171);
  EXPECT_EQ(e.Top, 94);
  EXPECT_EQ(e.Width, 196);
  EXPECT_EQ(e.TabOrder, 1);
  EXPECT_EQ(e.Font.FontName, "verdana");
  EXPECT_EQ(e.Font.Size, 9);
  EXPECT_TRUE(e.Font.Bold && e.Font.Underline && !e.Font.Italic);
  EXPECT_FALSE(e.StyleRenderOptions.RenderAbsolute);
  // Not in the definition, so it keeps its default of true: switching RenderAbsolute off leaves
  // the other options alone.
  EXPECT_TRUE(e.StyleRenderOptions.RenderSize);
  EXPECT_FALSE(e.ParentShowHint);
  EXPECT_TRUE(e.PasswordPrompt);
  EXPECT_EQ(e.FocusColor.Css(), "#102030");
  EXPECT_EQ(e.Alignment, TAlignment::taCenter);
  EXPECT_EQ(e.Text(), "x");

  auto label = Build(ControlDefinition("TIWLabel", "Caption = \"Usuário:\"\nAutoSize = false\n"));
  EXPECT_EQ(dynamic_cast<const TIWLabel&>(*label).Caption(), "Usuário:");
  EXPECT_FALSE(dynamic_cast<const TIWLabel&>(*label).AutoSize);

  auto button = Build(ControlDefinition("TIWButton", "Color = \"clBtnFace\"\nOnClick = \"go\"\n"));
  // Only the handler's name is kept at this point. There is no form here to look it up in, so a
  // name that no class has would pass too.
  EXPECT_EQ(button->OnClickName, "go");
  // A system colour is accepted and remembered as such, though it has no fixed RGB value.
  EXPECT_EQ(dynamic_cast<const TIWButton&>(*button).Color.kind, TColor::Kind::kSystem);

  auto box = Build(ControlDefinition(
      "TIWCheckBox", "Style = \"stCool\"\nChecked = true\nCursor = \"crHandPoint\"\n"));
  EXPECT_EQ(dynamic_cast<const TIWCheckBox&>(*box).Style, TCheckBoxStyle::stCool);
  EXPECT_TRUE(dynamic_cast<const TIWCheckBox&>(*box).Checked());
  EXPECT_EQ(box->Cursor, TCursor::crHandPoint);
}

TEST(TIWControl, RefusesSettingsItsClassLacksOrBadValues) {
  struct Case {
    std::string_view cls, setting, message;
  };
  // Whether a setting is known depends on the class: OnClick is refused for a label and an edit
  // but taken by a button, and Checked belongs to the check box. Other rows have a known setting
  // with a value of the wrong type, outside its range or not among its names. The 1 given to
  // RenderFont shows that a number does not pass for a boolean.
  const Case kCases[] = {
      {"TIWLabel", "PasswordPrompt = true",
       "c.toml:6: unknown setting PasswordPrompt of class TIWLabel"},
      {"TIWLabel", "OnClick = \"go\"", "unknown setting OnClick of class TIWLabel"},
      {"TIWEdit", "OnClick = \"go\"", "unknown setting OnClick of class TIWEdit"},
      {"TIWCheckBox", "Colour = \"clNone\"", "unknown setting Colour of class TIWCheckBox"},
      {"TIWEdit", "BGColor = \"clPink\"", "c.toml:6: setting BGColor: unknown colour clPink"},
      {"TIWEdit", "Font.Style = [\"fsHeavy\"]", "unknown font style fsHeavy"},
      {"TIWEdit", "Alignment = \"taMiddle\"", "setting Alignment cannot be taMiddle"},
      {"TIWButton", "ScriptEvents = [\"onclick\"]", "setting ScriptEvents must be empty"},
      {"TIWEdit", "Checked = true", "unknown setting Checked of class TIWEdit"},
      {"TIWLink", "Left = \"10\"", "setting Left needs an integer"},
      {"TIWCheckBox", "Style = \"stFancy\"", "c.toml:6: setting Style cannot be stFancy"},
      {"TIWLink", "Cursor = \"crPointer\"", "c.toml:6: setting Cursor cannot be crPointer"},
      {"TIWLabel", "Font.Size = 0", "c.toml:6: setting Font.Size is out of range (1 to 1000)"},
      {"TIWButton", "StyleRenderOptions.RenderFont = 1",
       "c.toml:6: setting StyleRenderOptions.RenderFont needs true or false"},
      {"TIWLabel", "Caption = [\"a\"]", "c.toml:6: setting Caption needs a text"},
      {"TIWLink", "OnClick = 1", "c.toml:6: setting OnClick needs a text"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.setting);
    try {
      Build(ControlDefinition(c.cls, std::string(c.setting) + "\n"));
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST(TIWControl, TakesPostedValues) {
  struct Case {
    std::string_view cls;
    std::optional<std::string> posted;  // the control's field, absent when nullopt
    std::string expected;               // edit text or "checked"/"clear"
  };
  // An absent field means different things to the two classes. The edit keeps "old", whereas an
  // empty posted text does replace it. The check box becomes clear, and it does so for a value
  // other than "on" as well, as the "yes" row shows.
  const Case kCases[] = {
      {"TIWEdit", "new <text>", "new <text>"},
      {"TIWEdit", "", ""},
      {"TIWEdit", std::nullopt, "old"},  // a field not posted keeps its text
      {"TIWCheckBox", "on", "checked"},
      {"TIWCheckBox", std::nullopt, "clear"},  // a clear box posts nothing
      {"TIWCheckBox", "yes", "clear"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.cls) + " " + c.posted.value_or("(absent)"));
    auto control = NewControl(c.cls);
    control->Name = "c";
    TWebRequest request;
    // A field under another name comes first, with the value that would check a box. A control
    // that did not match on its own name would take "on" and fail the rows that expect something
    // else.
    request.ContentFields.emplace_back("other", "on");
    if (c.posted) request.ContentFields.emplace_back("c", *c.posted);
    if (auto* edit = dynamic_cast<TIWEdit*>(control.get())) {
      edit->SetText("old");
      edit->ApplyPosted(request);
      EXPECT_EQ(edit->Text(), c.expected);
    } else {
      auto& box = dynamic_cast<TIWCheckBox&>(*control);
      // Starting out checked makes the "clear" rows meaningful: ApplyPosted has to change the box
      // for them to hold.
      box.SetChecked(true);
      box.ApplyPosted(request);
      EXPECT_EQ(box.Checked() ? "checked" : "clear", c.expected);
    }
  }
}

TEST(TIWControl, CloneKeepsEverySetting) {
  auto link = Build(ControlDefinition("TIWLink", "Caption = \"Voltar\"\nFont.Size = 9\n"));
  // The copy is returned as the base class, so its concrete class has to survive the cloning for
  // the casts below to work.
  std::unique_ptr<TIWControl> copy = link->Clone();
  EXPECT_EQ(copy->ClassName(), "TIWLink");
  EXPECT_EQ(dynamic_cast<const TIWLink&>(*copy).Caption(), "Voltar");
  EXPECT_EQ(copy->Font.Size, 9);
}

TEST(TIWControl, EachRenderOptionSetsItsOwnBit) {
  using Options = decltype(TIWControl::StyleRenderOptions);
  // Pairs the stored name of an option with a function that reads its field, so that a name wired
  // to the wrong field shows up.
  struct Case {
    std::string_view name;
    bool (*read)(const Options&);
  };
  constexpr Case kCases[] = {
      {"RenderSize", [](const Options& o) -> bool { return o.RenderSize; }},
      {"RenderPosition", [](const Options& o) -> bool { return o.RenderPosition; }},
      {"RenderFont", [](const Options& o) -> bool { return o.RenderFont; }},
      {"RenderZIndex", [](const Options& o) -> bool { return o.RenderZIndex; }},
      {"RenderVisibility", [](const Options& o) -> bool { return o.RenderVisibility; }},
      {"RenderStatus", [](const Options& o) -> bool { return o.RenderStatus; }},
      {"RenderAbsolute", [](const Options& o) -> bool { return o.RenderAbsolute; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto label = Build(
        ControlDefinition("TIWLabel", "StyleRenderOptions." + std::string(c.name) + " = false\n"));
    for (const Case& other : kCases) {
      // The options are true by default. After RenderFont = false, for example, the reader of
      // RenderFont must give false and the other six true.
      EXPECT_EQ(other.read(label->StyleRenderOptions), other.name != c.name) << other.name;
    }
  }
}

TEST(TIWControl, ACloneSharesItsPrototypesCaptionUntilGivenItsOwn) {
  auto box = Build(ControlDefinition("TIWCheckBox", "Caption = \"Lembrar minha senha\"\n"));
  const auto& prototype = dynamic_cast<const TIWCheckBox&>(*box);
  std::unique_ptr<TIWControl> copy = box->Clone();
  // This is a reference into the object that copy owns, so copy has to stay alive for the rest of
  // the test.
  auto& clone = dynamic_cast<TIWCheckBox&>(*copy);
  // One buffer for every page's copy: each session holds a copy of each control.
  EXPECT_EQ(clone.Caption().data(), prototype.Caption().data());
  // Giving the clone its own text must not write into the shared buffer, or the prototype and its
  // other clones would change with it.
  clone.SetCaption("Outra");
  EXPECT_EQ(clone.Caption(), "Outra");
  EXPECT_EQ(prototype.Caption(), "Lembrar minha senha");
}

}  // namespace
}  // namespace acesso
