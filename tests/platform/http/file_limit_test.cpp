#include "platform/http/file_limit.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace acesso {
namespace {

TEST(FitDescriptorCaps, LowersTheCapsOnlyWhenTheOpenFileLimitCannotHoldThemAndWhatIsKept) {
  struct Case {
    std::optional<std::uint64_t> limit;
    DescriptorCaps asked;
    std::uint64_t reserved;
    DescriptorCaps fitted;
  };
  constexpr Case kCases[] = {
      // The usual soft limit: the margin stays free, the rest is shared 4:1 as asked.
      {1024, {4096, 1024}, 0, {768, 192}},
      {1024, {4096, 100}, 40, {898, 22}},       // what the program reserves is kept too
      {5184, {4096, 1024}, 0, {4096, 1024}},    // exactly both caps and the margin
      {5183, {4096, 1024}, 0, {4095, 1024}},    // one short: the rounding goes to the answers
      {5284, {4096, 1024}, 100, {4096, 1024}},  // exactly, with a reserve
      {5283, {4096, 1024}, 100, {4095, 1024}},
      {1048576, {4096, 1024}, 100, {4096, 1024}},       // a large hard limit leaves them alone
      {std::nullopt, {4096, 1024}, 100, {4096, 1024}},  // unlimited
      {4160, {4096, 0}, 0, {4096, 0}},                  // no delayed answers
      {4159, {4096, 0}, 0, {4095, 0}},
      {100, {10, 20}, 0, {10, 20}},  // small caps that fit
      {1024, {10, 1024}, 0, {9, 951}},
      // Nothing beyond what is kept: one connection is still served, no answer waits.
      {64, {4096, 1024}, 0, {1, 0}},
      {0, {4096, 1024}, 0, {1, 0}},
      {1024, {4096, 1024}, 960, {1, 0}},
      {1024, {4096, 1024}, 959, {1, 0}},  // one left: the connection's
      {1024, {4096, 1024}, 950, {8, 2}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE((c.limit ? std::to_string(*c.limit) : std::string("unlimited")) + ", asked " +
                 std::to_string(c.asked.connections) + " + " +
                 std::to_string(c.asked.delayed_answers) + ", reserved " +
                 std::to_string(c.reserved));
    const DescriptorCaps fitted = FitDescriptorCaps(c.limit, c.asked, c.reserved);
    EXPECT_EQ(fitted.connections, c.fitted.connections);
    EXPECT_EQ(fitted.delayed_answers, c.fitted.delayed_answers);
  }
}

TEST(DescribeDescriptorFit, NamesTheLoweredCapsAndWhatWasKept) {
  struct Case {
    DescriptorCaps asked, fitted;
    std::uint64_t reserved;
    std::string line;
  };
  const Case kCases[] = {
      {{4096, 1024},
       {768, 192},
       0,
       "MaxConnections lowered to 768 and MaxDelayedAnswers to 192 to fit the open-file limit "
       "of 1024 (64 descriptors kept for the program's own files)"},
      {{4096, 1024},
       {760, 190},
       10,
       "MaxConnections lowered to 760 and MaxDelayedAnswers to 190 to fit the open-file limit "
       "of 1024 (64 descriptors kept for the program's own files, 10 reserved for its database "
       "and workers)"},
      {{4096, 1},
       {959, 1},
       0,
       "MaxConnections lowered to 959 to fit the open-file limit of 1024 (64 descriptors kept "
       "for the program's own files)"},
      {{10, 1024},
       {10, 950},
       0,
       "MaxDelayedAnswers lowered to 950 to fit the open-file limit of 1024 (64 descriptors kept "
       "for the program's own files)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(DescribeDescriptorFit(c.asked, c.fitted, 1024, c.reserved), c.line);
  }
}

}  // namespace
}  // namespace acesso
