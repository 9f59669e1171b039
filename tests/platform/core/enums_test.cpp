/*
 * Tests the two enum helpers on a small enum of its own: lookup between stored names and
 * enumerators, and a set of enumerators. The name table omits one enumerator on purpose, so that
 * both the found and the not-found result can be checked in each direction.
 */
#include "platform/core/enums.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string_view>

namespace acesso {
namespace {

// kUnnamed is 2 and kLast jumps to 31, so the set is tested on values with a gap between them.
enum class Shade { kLight, kDark, kUnnamed, kLast = 31 };

constexpr std::array<EnumName<Shade>, 3> kShadeNames = {{
    {"shLight", Shade::kLight},
    {"shDark", Shade::kDark},
    {"shLast", Shade::kLast},
}};

TEST(EnumNames, MapStoredNamesToEnumeratorsAndBack) {
  EXPECT_EQ(EnumFromName(kShadeNames, "shDark"), Shade::kDark);
  EXPECT_EQ(EnumFromName(kShadeNames, "shLast"), Shade::kLast);
  // Near misses: empty, wrong case, a trailing blank, and the enumerator's name instead of the
  // stored one.
  for (std::string_view unknown : {"", "shdark", "shDark ", "kDark"}) {
    EXPECT_EQ(EnumFromName(kShadeNames, unknown), std::nullopt) << unknown;
  }
  EXPECT_EQ(NameOfEnum(kShadeNames, Shade::kLight), "shLight");
  EXPECT_EQ(NameOfEnum(kShadeNames, Shade::kUnnamed), "");
}

TEST(EnumSet, HoldsExactlyTheMembersInserted) {
  EnumSet<Shade> set;
  EXPECT_TRUE(set.Empty());
  set.Insert(Shade::kDark);
  set.Insert(Shade::kLast);  // the highest bit
  // Inserting a member twice must leave it in; a toggled bit would remove it.
  set.Insert(Shade::kDark);
  EXPECT_FALSE(set.Empty());
  EXPECT_TRUE(set.Contains(Shade::kDark));
  EXPECT_TRUE(set.Contains(Shade::kLast));
  EXPECT_FALSE(set.Contains(Shade::kLight));
  EXPECT_FALSE(set.Contains(Shade::kUnnamed));
  // Equality ignores the order of listing and the repeated insert.
  EXPECT_EQ(set, (EnumSet<Shade>{Shade::kLast, Shade::kDark}));
  EXPECT_NE(set, (EnumSet<Shade>{Shade::kDark}));
  EXPECT_NE(set, EnumSet<Shade>{});
  // The set must also be usable in constant expressions.
  static_assert(EnumSet<Shade>{Shade::kLight}.Contains(Shade::kLight));
}

}  // namespace
}  // namespace acesso
