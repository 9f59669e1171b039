/*
 * Checks how a form class is built from its TOML text and how pages are made from it.
 * TSample::Make ties the published fields and handlers to names in a definition, and CreateForm
 * then makes a page, hands it to its owner and runs OnCreate. FakeOwner and TSample write to one
 * shared event log, which lets the tests check the order of those steps. The refusal tests give
 * the same Make faulty text and compare the error it throws.
 */
#include "platform/forms/app_form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace acesso {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One log for the owner and the pages, so that their entries interleave in call order. It outlives
// a test, which is why the fixture empties it.
std::vector<std::string>& Events() {
  static std::vector<std::string> events;
  return events;
}

// Owns pages like a session does and records what the page asks of it.
class FakeOwner final : public TIWFormOwner {
 public:
  TIWApplication* AsWebApplication() override { return nullptr; }
  TIWAppForm& AdoptForm(std::unique_ptr<TIWAppForm> form) override {
    Events().push_back("adopt");
    // The returned reference is to the page on the heap, not to the vector's element, so it stays
    // valid when later pages make the vector grow.
    return *owned.emplace_back(std::move(form));
  }
  void ShowForm(TIWAppForm& form) override { shown.push_back(&form); }

  std::vector<std::unique_ptr<TIWAppForm>> owned;
  std::vector<TIWAppForm*> shown;
};

// lblB has no field in TSample, which is allowed: a definition may declare more controls than the
// class publishes. The reverse is refused.
constexpr std::string_view kDefinition = R"(name = "frmSample"
class = "TSample"
BGColor = "clMoneyGreen"
SupportedBrowsers = ["brIE", "brChrome"]
LockOnSubmit = false
OnCreate = "Created"

[[controls]]
name = "edtA"
class = "TIWEdit"
Text = "stored"

[[controls]]
name = "lblB"
class = "TIWLabel"
Caption = "B"

[[controls]]
name = "btnC"
class = "TIWButton"
OnClick = "Clicked"
)";

class TSample : public TIWAppForm {
 public:
  explicit TSample(TIWFormOwner* owner) : TIWAppForm(owner, FormClass()) {}
  static const TIWFormClass& FormClass() {
    // Built on first use and then shared by the pages of this class, so the definition is parsed
    // once however many pages are created.
    static const TIWFormClass kClass = Make(kDefinition);
    return kClass;
  }
  // Takes the text as a parameter so that the refusal tests can pair the same fields and handlers
  // with other definitions. The last argument is the file name that error messages begin with.
  static TIWFormClass Make(std::string_view definition) {
    return TIWFormClass::Builder<TSample>("TSample", definition, "sample.toml")
        .Control<&TSample::edtA>("edtA")
        .Control<&TSample::btnC>("btnC")
        .Handler<&TSample::Created>("Created")
        .Handler<&TSample::Clicked>("Clicked")
        .Build();
  }

  // Null until the page's controls exist; binding points it at the control of the same name. The
  // owner of the page's controls is the page, not this field.
  TIWEdit* edtA = nullptr;
  TIWButton* btnC = nullptr;
  // Static because CreateForm constructs the page and runs OnCreate in one call, which leaves a
  // test no moment to set a flag on the object itself.
  static inline bool fail_on_create = false;

  void Created(TObject& sender) {
    // The sender of OnCreate is the page, while that of a click is the control. Recording the
    // comparison puts a wrong sender into the event log.
    Events().push_back(&sender == this ? "create(page)" : "create(other)");
    if (fail_on_create) throw Error("create failed");
  }
  void Clicked(TObject& sender) {
    Events().push_back(&sender == btnC ? "click(btnC)" : "click(other)");
  }
};

class TIWAppFormTest : public ::testing::Test {
 protected:
  // Both are static and would otherwise carry over from the test before, such as a failing
  // OnCreate left switched on.
  void SetUp() override {
    Events().clear();
    TSample::fail_on_create = false;
  }
};

TEST_F(TIWAppFormTest, CreateFormBuildsControlsBindsFieldsThenRunsOnCreate) {
  FakeOwner owner;
  TSample& page = TIWAppForm::CreateForm<TSample>(&owner);
  // The session owns the page before its OnCreate runs.
  EXPECT_THAT(Events(), ElementsAre("adopt", "create(page)"));
  ASSERT_EQ(owner.owned.size(), 1u);
  EXPECT_EQ(owner.owned[0].get(), &page);

  EXPECT_EQ(page.Name(), "frmSample");
  ASSERT_EQ(page.Controls().size(), 3u);
  EXPECT_EQ(page.Controls()[0]->Name, "edtA");
  EXPECT_EQ(page.Controls()[1]->Name, "lblB");
  EXPECT_EQ(page.Controls()[2]->Name, "btnC");
  // The parent is the page's own address, so a page has to stay where it was created.
  for (const auto& control : page.Controls()) EXPECT_EQ(control->Parent, &page);
  EXPECT_EQ(page.edtA, page.FindControl("edtA"));
  EXPECT_EQ(page.btnC, page.FindControl("btnC"));
  EXPECT_EQ(page.FindControl("nope"), nullptr);
  EXPECT_EQ(page.edtA->Text(), "stored");

  const TIWPageSettings& settings = page.FormClass().PageSettings();
  EXPECT_EQ(settings.BGColor.Css(), "#C0DCC0");
  EXPECT_EQ(settings.SupportedBrowsers, (BrowserSet{BrowserFamily::kIE, BrowserFamily::kChrome}));
  EXPECT_FALSE(settings.LockOnSubmit);
  // The definition does not mention this setting, so it shows the default, next to LockOnSubmit,
  // which was switched off.
  EXPECT_TRUE(settings.LockUntilLoaded);

  ASSERT_NE(page.btnC->OnClick, nullptr);
  // A bound event takes the page first, to find the object whose method is run, and then the
  // sender that the method receives.
  page.btnC->OnClick(page, *page.btnC);
  EXPECT_EQ(Events().back(), "click(btnC)");

  // Each page has controls of its own, taken fresh from the definition.
  page.edtA->SetText("typed");
  TSample& second = TIWAppForm::CreateForm<TSample>(&owner);
  EXPECT_EQ(second.edtA->Text(), "stored");
  EXPECT_NE(second.edtA, page.edtA);

  second.Show();
  EXPECT_THAT(owner.shown, ElementsAre(&second));
}

TEST_F(TIWAppFormTest, AnErrorInOnCreatePropagatesAndTheOwnerKeepsThePage) {
  FakeOwner owner;
  TSample::fail_on_create = true;
  // The throw comes after the page was adopted, so the owner still holds one page although the
  // caller got no reference to it.
  EXPECT_THROW(TIWAppForm::CreateForm<TSample>(&owner), Error);
  EXPECT_EQ(owner.owned.size(), 1u);
}

TEST(TIWFormClass, RefusesADefinitionThatDoesNotFitItsClass) {
  struct Case {
    std::string_view definition, message;
  };
  const Case kCases[] = {
      {"name = \"f\"\nclass = \"TSample\"\n[[controls]]\nname = \"edtA\"\nclass = \"TIWMemo\"\n",
       "sample.toml:3: unknown control class TIWMemo"},
      {"name = \"f\"\nclass = \"TSample\"\nColour = 1\n",
       "sample.toml:3: unknown setting Colour of class TSample"},
      {"name = \"f\"\nclass = \"TSample\"\n[[controls]]\nname = \"edtA\"\nclass = \"TIWEdit\"\n"
       "Capton = \"x\"\n",
       "sample.toml:6: unknown setting Capton of class TIWEdit"},
      {"name = \"f\"\nclass = \"TSample\"\nOnCreate = \"Gone\"\n",
       "sample.toml:3: unknown handler Gone of class TSample"},
      {"name = \"f\"\nclass = \"TSample\"\n[[controls]]\nname = \"btnC\"\nclass = \"TIWButton\"\n"
       "OnClick = \"Clickd\"\n",
       "sample.toml:6: unknown handler Clickd of class TSample"},
      {"name = \"f\"\nclass = \"TSample\"\n[[controls]]\nname = \"edtA\"\nclass = \"TIWEdit\"\n",
       "class TSample publishes btnC, which the definition does not declare"},
      {"name = \"f\"\nclass = \"TSample\"\n[[controls]]\nname = \"edtA\"\nclass = \"TIWEdit\"\n"
       "[[controls]]\nname = \"btnC\"\nclass = \"TIWLink\"\n",
       "sample.toml:6: class TSample publishes btnC, but the definition declares it as TIWLink"},
      {"name = \"f\"\nclass = \"TOther\"\n", "the definition is of class TOther, not TSample"},
      {"name = \"f\"\nclass = \"TSample\"\n[[controls]]\nname = \"a\"\nclass = \"TIWEdit\"\n"
       "[[controls]]\nname = \"a\"\nclass = \"TIWEdit\"\n",
       "sample.toml:6: a second control named a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    try {
      TSample::Make(c.definition);
      // Reached when Make accepts the text. It does not end the test, so the remaining rows still
      // run.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

// Supplies the two controls TSample publishes, without which no definition of it builds. It has to
// follow the page settings, because in TOML a key after a table header belongs to that table.
constexpr std::string_view kSampleControls = R"(
[[controls]]
name = "edtA"
class = "TIWEdit"

[[controls]]
name = "btnC"
class = "TIWButton"
)";

TEST(TIWFormClass, PageSettingsTakeTheirStoredValues) {
  const TIWFormClass form_class = TSample::Make(R"(name = "f"
class = "TSample"
Width = 496
Height = 320
ConnectionMode = "cmSecure"
SupportedBrowsers = ["brGecko"]
BrowserSecurityCheck = false
Background.Fixed = true
LeftToRight = false
DesignLeft = -8
Title = "Início"
)" + std::string(kSampleControls));
  const TIWPageSettings& page = form_class.PageSettings();
  EXPECT_EQ(page.Width, 496);
  EXPECT_EQ(page.Height, 320);
  EXPECT_EQ(page.ConnectionMode, TConnectionMode::cmSecure);
  EXPECT_EQ(page.SupportedBrowsers, BrowserSet{BrowserFamily::kGecko});
  EXPECT_FALSE(page.BrowserSecurityCheck);
  EXPECT_TRUE(page.BackgroundFixed);
  EXPECT_FALSE(page.LeftToRight);
  EXPECT_EQ(page.DesignLeft, -8);
  EXPECT_EQ(page.Title, "Início");
  EXPECT_TRUE(page.LockOnSubmit);  // a default the definition leaves alone
  // BGColor is absent from this definition, so no colour is set.
  EXPECT_EQ(page.BGColor.kind, TColor::Kind::kNone);
}

TEST(TIWFormClass, RefusesBadPageSettingsAtTheirLine) {
  struct Case {
    std::string_view setting, error;
  };
  constexpr Case kCases[] = {
      {"SupportedBrowsers = [\"brIE\", \"brLynx\"]",
       "sample.toml:3: setting SupportedBrowsers: unknown browser family brLynx"},
      {"SupportedBrowsers = \"brIE\"", "sample.toml:3: setting SupportedBrowsers needs a set"},
      {"ConnectionMode = \"cmSometimes\"",
       "sample.toml:3: setting ConnectionMode cannot be cmSometimes"},
      {"BGColor = \"clPink\"", "sample.toml:3: setting BGColor: unknown colour clPink"},
      {"Width = 100001", "sample.toml:3: setting Width is out of range (0 to 100000)"},
      {"DesignTop = -100001", "sample.toml:3: setting DesignTop is out of range (-100000 to"},
      {"LockOnSubmit = \"no\"", "sample.toml:3: setting LockOnSubmit needs true or false"},
      {"Title = []", "sample.toml:3: setting Title needs a text"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.setting);
    try {
      TSample::Make("name = \"f\"\nclass = \"TSample\"\n" + std::string(c.setting) + "\n" +
                    std::string(kSampleControls));
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace acesso
