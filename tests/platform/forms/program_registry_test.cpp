/*
 * Checks a registry that holds what a program sets up for its pages: a code page, definition
 * checks, parts lent by type and a source of session ids. The tests build a registry on the stack,
 * change it through its setters and read the result back. Three of them also build a temporary
 * ProgramRegistry() to show that such state belongs to one instance and is not shared between
 * registries.
 */
#include "platform/forms/program_registry.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/core/error.h"

namespace acesso {
namespace {

TEST(ProgramRegistry, StartsEmptyWithWindows1252AndRandomSessionIds) {
  const ProgramRegistry registry;
  EXPECT_EQ(registry.MainFormFactory(), nullptr);
  EXPECT_EQ(registry.MainFormClass(), nullptr);
  EXPECT_FALSE(registry.ControllerClass());
  EXPECT_EQ(registry.Part<int>(), nullptr);
  EXPECT_EQ(registry.CodePage().Name(), kDefaultAnsiCodePage);
  const std::string first = registry.NewSessionId();
  EXPECT_EQ(first.size(), 24u);  // 18 bytes in base64url
  EXPECT_NE(registry.NewSessionId(), first);
}

TEST(ProgramRegistry, RunsEveryCheckOnceAndLetsTheFirstErrorThrough) {
  // Static so that the lambda below can count without a capture, and set back to zero in case the
  // test is repeated in one process.
  static int runs = 0;
  runs = 0;
  ProgramRegistry registry;
  const ProgramRegistry::DefinitionCheck count = [] { ++runs; };
  registry.AddDefinitionCheck(count);
  registry.AddDefinitionCheck(count);  // the same check twice runs once
  registry.RunDefinitionChecks();
  EXPECT_EQ(runs, 1);
  registry.AddDefinitionCheck([] { throw Error("bad.toml:3: unknown setting Prot of class TX"); });
  try {
    registry.RunDefinitionChecks();
    ADD_FAILURE() << "the bad definition passed";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "bad.toml:3: unknown setting Prot of class TX");
  }
  // The second run called count again, before the error ended it: a check is dropped as a
  // duplicate within the list, not because it has already run.
  EXPECT_EQ(runs, 2);
  EXPECT_NO_THROW(ProgramRegistry().RunDefinitionChecks()) << "checks belong to one registry";
}

TEST(ProgramRegistry, CodePageIsReplacedOnlyByAKnownOne) {
  ProgramRegistry registry;
  registry.SetCodePage("ISO-8859-15");
  // The euro sign tells the pages apart: it is byte 0xA4 in ISO-8859-15 and 0x80 in Windows-1252.
  EXPECT_EQ(registry.CodePage().FromUtf8("€"), "\xA4");
  EXPECT_THROW(registry.SetCodePage("NO-SUCH-CODE-PAGE"), Error);
  EXPECT_EQ(registry.CodePage().Name(), "ISO-8859-15");
  EXPECT_EQ(ProgramRegistry().CodePage().FromUtf8("€"), "\x80") << "another registry keeps its own";
}

// What the program lends its pages is found under the type it was lent as, and only there.
TEST(ProgramRegistry, LendsEachPartUnderTheTypeItNames) {
  struct Service {
    virtual ~Service() = default;
    int value = 1;
  };
  struct Special final : Service {};
  Special special;
  Service plain;
  int number = 7;
  ProgramRegistry registry;
  registry.SetPart<Service>(&special);
  registry.SetPart<int>(&number);
  EXPECT_EQ(registry.Part<Service>(), &special);
  EXPECT_EQ(registry.Part<Special>(), nullptr) << "lent as its base, found only as its base";
  EXPECT_EQ(registry.Part<int>(), &number);
  EXPECT_EQ(registry.Part<long>(), nullptr);
  registry.SetPart<Service>(&plain);
  EXPECT_EQ(registry.Part<Service>(), &plain) << "a second loan replaces the first";
  registry.SetPart<Service>(nullptr);
  EXPECT_EQ(registry.Part<Service>(), nullptr);
  EXPECT_EQ(registry.Part<int>(), &number) << "taking one part back leaves the others";
  EXPECT_EQ(ProgramRegistry().Part<int>(), nullptr) << "parts belong to one registry";
}

TEST(ProgramRegistry, SessionIdsComeFromTheGivenSource) {
  ProgramRegistry registry;
  // Goes up by one with each call of the source, so "id1" then "id2" shows one call per id.
  int next = 0;
  registry.SetSessionIdSource([&] { return "id" + std::to_string(++next); });
  EXPECT_EQ(registry.NewSessionId(), "id1");
  EXPECT_EQ(registry.NewSessionId(), "id2");
}

}  // namespace
}  // namespace acesso
