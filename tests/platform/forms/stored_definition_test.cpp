/*
 * Checks how a definition's text becomes a StoredObject tree, how its settings are read with a
 * kind and a range, and how tables store them in a class's members. Text goes through
 * ParseStoredDefinition, which notes the position of a setting so that a later error can point at
 * the file and line. The error tests run tables of cases: a call that returns is reported as a
 * failure, and a thrown Error has its message compared. Bound is the sample class for the table
 * tests, and its Set passes one setting at a time to a shared table.
 */
#include "platform/forms/stored_definition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace acesso {
namespace {

using ::testing::HasSubstr;

// Returns the names in stored order, unsorted, so that ElementsAre checks the order as well as the
// set of names.
std::vector<std::string> Names(const StoredObject& object) {
  std::vector<std::string> names;
  for (const StoredSetting& s : object.settings) names.push_back(s.name);
  return names;
}

TEST(ParseStoredDefinition, KeepsFileOrderAndFlattensDottedKeys) {
  // toml++ sorts keys; the definition's own order must survive, dotted keys included.
  const StoredObject page = ParseStoredDefinition(R"(name = "frmX"
class = "TfrmX"
Width = 496
Font.Size = 9
BGColor = "clMoneyGreen"
Font.Color = "clNone"
Background.Fixed = false
SupportedBrowsers = ["brIE", "brGecko"]

[[controls]]
name = "edtB"
class = "TIWEdit"
Top = 1
Left = 2

[[controls]]
name = "edtA"
class = "TIWEdit"
)",
                                                  "x.toml");
  EXPECT_EQ(page.name, "frmX");
  EXPECT_EQ(page.class_name, "TfrmX");
  EXPECT_THAT(Names(page), ::testing::ElementsAre("Width", "Font.Size", "BGColor", "Font.Color",
                                                  "Background.Fixed", "SupportedBrowsers"));
  // Index 0 is Width because name and class fill fields of their own and are not among the
  // settings.
  EXPECT_EQ(std::get<std::int64_t>(page.settings[0].value), 496);
  EXPECT_EQ(page.settings[0].line, 3);
  // std::get throws when the value holds another kind, so this checks that false was stored as a
  // bool and not as text or a number.
  EXPECT_EQ(std::get<bool>(page.settings[4].value), false);
  EXPECT_EQ(std::get<std::vector<std::string>>(page.settings[5].value),
            (std::vector<std::string>{"brIE", "brGecko"}));

  // Stops here on a wrong count, because the lines below index the first two children.
  ASSERT_EQ(page.children.size(), 2u);
  EXPECT_EQ(page.children[0].name, "edtB");
  EXPECT_EQ(page.children[1].name, "edtA");
  EXPECT_THAT(Names(page.children[0]), ::testing::ElementsAre("Top", "Left"));
  EXPECT_EQ(page.children[0].line, 10);  // its [[controls]] header
  EXPECT_EQ(page.children[0].origin, "x.toml");
}

TEST(ParseStoredDefinition, RejectsBadInputWithFileAndLine) {
  struct Case {
    std::string_view text, message;
  };
  const Case kCases[] = {
      {"name = \"a\"\nclass = \"T\"\nWidth = = 3\n", "d.toml:3:"},
      {"class = \"T\"\nWidth = 3\n", "d.toml:1: missing name"},
      {"name = \"a\"\nWidth = 3\n", "d.toml:1: missing class"},
      {"name = \"a\"\nclass = \"T\"\nRatio = 1.5\n", "d.toml:3: setting Ratio has a kind"},
      {"name = \"a\"\nclass = \"T\"\nSet = [\"x\", 2]\n", "d.toml:3: setting Set holds"},
      {"name = \"a\"\nclass = \"T\"\n[[controls]]\nclass = \"TIWEdit\"\n",
       "d.toml:3: missing name"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    try {
      ParseStoredDefinition(c.text, "d.toml");
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST(StoredValueHelpers, NameTheSettingAndPositionOnAWrongKindOrRange) {
  StoredObject where;
  where.origin = "p.toml";
  where.class_name = "TIWEdit";
  // Turns a call into its error message. A call that does not throw gives "no error", which then
  // fails the comparison with a readable text; an exception of another type passes through and
  // fails the test.
  auto error_of = [&](auto&& call) -> std::string {
    try {
      call();
    } catch (const Error& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_EQ(error_of([&] {
              AsInt({"Left", std::string("ten"), 7}, where, 0, 10);
            }),
            "p.toml:7: setting Left needs an integer");
  // 11 is one past the upper bound, and the last check of this test accepts 10, so the range
  // includes its ends.
  EXPECT_EQ(error_of([&] {
              AsInt({"Left", std::int64_t{11}, 8}, where, 0, 10);
            }),
            "p.toml:8: setting Left is out of range (0 to 10)");
  EXPECT_EQ(error_of([&] {
              ThrowUnknownSetting({"Colour", true, 4}, where);
            }),
            "p.toml:4: unknown setting Colour of class TIWEdit");
  EXPECT_EQ(AsInt({"Left", std::int64_t{10}, 9}, where, 0, 10), 10);
}

TEST(CheckDesignTimeDefinition, AcceptsOnlyDesignTimeValues) {
  constexpr std::string_view kHead = "name = \"IWUserSession\"\nclass = \"TIWUserSession\"\n";
  EXPECT_NO_THROW(CheckDesignTimeDefinition(
      std::string(kHead) + "OldCreateOrder = false\nHeight = 150\nWidth = 215\n", "us.toml",
      "TIWUserSession"));
  struct Case {
    std::string text, error;
  };
  const Case kCases[] = {
      {std::string(kHead) + "Port = 8888\n", "us.toml:3: unknown setting Port"},
      {std::string(kHead) + "Height = \"tall\"\n", "us.toml:3: setting Height"},
      {"name = \"X\"\nclass = \"TOther\"\n", "of class TOther, not TIWUserSession"},
      {std::string(kHead) + "[[controls]]\nname = \"lbl\"\nclass = \"TIWLabel\"\n",
       "declares no controls"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    try {
      CheckDesignTimeDefinition(c.text, "us.toml", "TIWUserSession");
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.error));
    }
  }
}

// A class as the setting tables see it: plain, nested and private members, an enumeration and
// a set, and a setting that is only checked.
enum class Tone : std::uint8_t { tnSoft, tnLoud };
constexpr std::array<EnumName<Tone>, 2> kToneNames = {
    {{"tnSoft", Tone::tnSoft}, {"tnLoud", Tone::tnLoud}}};

// The custom_calls member counts runs of the hand-written "Custom" entry, which stores nothing
// else.
struct Bound {
  struct Inner {
    int Depth = 0;
  };
  bool Flag = false;
  int Count = 0;
  std::string Label;
  Inner Nest;
  Tone Sound = Tone::tnSoft;
  EnumSet<Tone> Sounds;
  int custom_calls = 0;

  void Set(const StoredSetting& s, const StoredObject& where) {
    // Built on the first call and shared by all Bound objects. The entries hold member pointers,
    // not addresses, so Apply needs the object to write to.
    static const SettingTable<Bound> kTable = {
        Bind("Flag", &Bound::Flag, BoolValue{}),
        Bind("Count", &Bound::Count, IntValue{-2, 5}),
        Bind("Label", &Bound::Label, TextValue{}),
        Bind("Nest.Depth", Nested(&Bound::Nest, &Inner::Depth), IntValue{0, 9}),
        Bind("Sound", &Bound::Sound, EnumValue{kToneNames}),
        Bind("Sounds", &Bound::Sounds, SetValue{kToneNames, " cannot hold "}),
        Check("Version", TextValue{}),
        Check("Scripts", EmptySetValue{}),
        {"Custom", [](Bound& b, const StoredSetting&, const StoredObject&) { ++b.custom_calls; }},
    };
    // The definition goes along with the setting because errors name its file and, for an unknown
    // setting, its class.
    kTable.Apply(*this, s, where);
  }
};

StoredObject BoundDefinition(std::string_view settings) {
  return ParseStoredDefinition("name = \"b\"\nclass = \"TBound\"\n" + std::string(settings),
                               "b.toml");
}

TEST(SettingTable, StoresEachSettingInItsMember) {
  // Count = -2 and Nest.Depth = 9 sit on the edges of their ranges, so this also shows that the
  // bounds are accepted.
  const StoredObject object = BoundDefinition(R"(Flag = true
Count = -2
Label = "São Paulo"
Nest.Depth = 9
Sound = "tnLoud"
Sounds = ["tnLoud", "tnSoft", "tnLoud"]
Version = "1.0"
Scripts = []
Custom = 1
)");
  Bound b;
  for (const StoredSetting& s : object.settings) b.Set(s, object);
  EXPECT_TRUE(b.Flag);
  EXPECT_EQ(b.Count, -2);
  EXPECT_EQ(b.Label, "São Paulo");
  EXPECT_EQ(b.Nest.Depth, 9);
  EXPECT_EQ(b.Sound, Tone::tnLoud);
  // The text names tnLoud twice and in another order; the set keeps one of each and compares equal
  // whatever the order.
  EXPECT_EQ(b.Sounds, (EnumSet<Tone>{Tone::tnSoft, Tone::tnLoud}));
  EXPECT_EQ(b.custom_calls, 1);

  Bound empty_set;
  const StoredObject none = BoundDefinition("Sounds = []\n");
  // Puts a member in first, so that an empty list has something to remove.
  empty_set.Sounds.Insert(Tone::tnSoft);
  empty_set.Set(none.settings[0], none);
  EXPECT_TRUE(empty_set.Sounds.Empty());  // a set replaces the one before, it never adds
}

TEST(SettingTable, RefusesUnknownNamesAndBadValuesAtTheirLine) {
  struct Case {
    std::string_view setting, error;
  };
  constexpr Case kCases[] = {
      {"Flags = true", "b.toml:3: unknown setting Flags of class TBound"},
      {"flag = true", "b.toml:3: unknown setting flag of class TBound"},  // names are exact
      {"Flag = 1", "b.toml:3: setting Flag needs true or false"},
      {"Count = 6", "b.toml:3: setting Count is out of range (-2 to 5)"},
      {"Label = 3", "b.toml:3: setting Label needs a text"},
      {"Nest.Depth = -1", "b.toml:3: setting Nest.Depth is out of range (0 to 9)"},
      {"Sound = \"tnloud\"", "b.toml:3: setting Sound cannot be tnloud"},
      {"Sound = [\"tnLoud\"]", "b.toml:3: setting Sound needs a text"},
      {"Sounds = [\"tnSoft\", \"tnHush\"]", "b.toml:3: setting Sounds cannot hold tnHush"},
      {"Sounds = \"tnSoft\"", "b.toml:3: setting Sounds needs a set of names"},
      {"Version = 1", "b.toml:3: setting Version needs a text"},
      {"Scripts = [\"onclick\"]", "b.toml:3: setting Scripts must be empty"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.setting);
    const StoredObject object = BoundDefinition(std::string(c.setting) + "\n");
    Bound b;
    try {
      // Uses at(0), which throws std::out_of_range if the text gave no setting; that is no Error,
      // so the test fails instead of reading past the end.
      b.Set(object.settings.at(0), object);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // Compares the whole message, unlike the substring checks above, so a changed ending fails
      // too.
      EXPECT_STREQ(e.what(), std::string(c.error).c_str());
    }
  }
}

}  // namespace
}  // namespace acesso
