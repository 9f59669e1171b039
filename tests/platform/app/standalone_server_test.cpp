#include "platform/app/standalone_server.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/core/error.h"

namespace acesso {
namespace {

// A registry without a page, as a program whose page unit is missing.
TEST(TIWStandAloneServer, RefusesToStartWithoutAMainPage) {
  ProgramRegistry registry;
  const auto dir = std::filesystem::temp_directory_path() / "acesso-no-main-page";
  std::filesystem::create_directories(dir);
  LogQueue log;
  ManualClock clock;
  try {
    TIWStandAloneServer server(registry, dir / "acesso", log, clock);
    ADD_FAILURE() << "started without a main page";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "No main page is registered: a page unit must call SetAsMainForm.");
  }
  EXPECT_TRUE(log.Drain(std::chrono::milliseconds(0)).empty());  // no start lines
  EXPECT_FALSE(std::filesystem::exists(dir / "acesso.err"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace acesso
