#include "platform/http/file_limit.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace acesso {
namespace {

TEST(FitConnectionCap, LowersTheCapOnlyWhenTheOpenFileLimitCannotHoldItAndTheMargin) {
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t cap;
    std::size_t fitted;
  };
  constexpr Case kCases[] = {
      {1024, 4096, 960},           // the usual soft limit: the margin stays free
      {4160, 4096, 4096},          // exactly the cap and the margin
      {4159, 4096, 4095},          // one short
      {1048576, 4096, 4096},       // a large hard limit leaves the cap alone
      {std::nullopt, 4096, 4096},  // unlimited
      {100, 10, 10},               // a small cap that fits
      {64, 4096, 1},               // nothing beyond the margin: one connection still served
      {0, 4096, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE((c.limit ? std::to_string(*c.limit) : std::string("unlimited")) + ", cap " +
                 std::to_string(c.cap));
    EXPECT_EQ(FitConnectionCap(c.limit, c.cap), c.fitted);
  }
}

}  // namespace
}  // namespace acesso
