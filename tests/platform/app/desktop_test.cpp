/*
 * Starts real helper programs through Desktop and judges them by the files they leave in a
 * directory made for each test. Start returns an error text, or nullopt on success, and the tests
 * do not count on the helper being finished by then, so they poll its output file. The last test
 * checks the terminal sequence that Osc52Copy builds.
 */
#include "platform/app/desktop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace acesso {
namespace {

// Polls until the file holds at least `size` bytes, for 5000 rounds of 1 ms or slightly more. A
// missing file reads as empty, and on a timeout the partial text is returned, so the caller's
// comparison fails and shows it.
std::string ReadWhenComplete(const std::filesystem::path& file, std::size_t size) {
  std::string text;
  for (int i = 0; i < 5000 && text.size() < size; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
  }
  return text;
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("acesso-desktop-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(DesktopTest, StartFeedsTheInputToAProgramFoundInPath) {
  Desktop desktop;
  const auto out = dir_ / "copied";
  EXPECT_EQ(desktop.Start({"tee", out.string()}, "http://127.0.0.1:8888/"), std::nullopt);
  // The URL is 22 characters long; a smaller size could accept a half-written file.
  EXPECT_EQ(ReadWhenComplete(out, 22), "http://127.0.0.1:8888/");
}

TEST_F(DesktopTest, AMissingProgramIsAnErrorTextNotACrash) {
  Desktop desktop;
  const auto error = desktop.Start({"acesso-no-such-helper", "x"});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "acesso-no-such-helper: No such file or directory");
}

TEST_F(DesktopTest, HelpersInheritNoDescriptorBeyondTheStandardThree) {
  // A socket without close-on-exec, like a listener that a lingering helper must not keep.
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  // Descriptors 0 to 2 are the ones a helper does get, so the check needs a higher number.
  ASSERT_GE(sock, 3);
  Desktop desktop;
  const auto out = dir_ / "inherited";
  const std::string script =
      "test -e /proc/self/fd/" + std::to_string(sock) + "; echo $? > '" + out.string() + "'";
  EXPECT_EQ(desktop.Start({"sh", "-c", script}), std::nullopt);
  EXPECT_EQ(ReadWhenComplete(out, 2), "1\n");  // test's status 1: no such descriptor
  close(sock);
}

TEST(Osc52Copy, CarriesTheTextInBase64) {
  // The sequence is ESC ]52;c; then the Base64 text, ended by BEL.
  EXPECT_EQ(Osc52Copy("http://127.0.0.1/"), "\033]52;c;aHR0cDovLzEyNy4wLjAuMS8=\a");
}

}  // namespace
}  // namespace acesso
