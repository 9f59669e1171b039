/*
 * Checks the error file's line format, its appends from one and from several threads, and what a
 * failed append reports. The format test calls ErrorFileLine with a fixed time; the others append
 * to real files in a directory that the fixture makes afresh for each test, then read the lines
 * back or compare the captured standard error.
 */
#include "platform/app/error_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace acesso {
namespace {

TEST(ErrorFileLine, IsLocalDateTimeBlankMessageCrLf) {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;  // March
  local.tm_mday = 5;
  local.tm_hour = 7;
  local.tm_min = 8;
  local.tm_sec = 9;
  // Lets mktime work out whether summer time applies, so 07:08:09 comes back as the same local
  // time in whatever zone the test runs.
  local.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local));
  EXPECT_EQ(ErrorFileLine(when, "Could not bind socket. Address and port are already in use."),
            "2024-03-05 07:08:09 Could not bind socket. Address and port are already in use.\r\n");
}

class ErrorFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at once, in one build or several, out
    // of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("acesso-error-file-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // Removes the symlink to /dev/full itself, since remove_all does not follow symlinks.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The file's lines, each still ending in its CR.
  static std::vector<std::string> Lines(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::filesystem::path dir_;
};

TEST_F(ErrorFileTest, AppendsKeepEarlierLines) {
  const auto file = dir_ / "acesso.err";
  ASSERT_TRUE(AppendErrorFile(file, "first"));
  ASSERT_TRUE(AppendErrorFile(file, "second"));
  const std::vector<std::string> lines = Lines(file);
  // Stops here on a wrong count, as the checks below index both lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d first\r)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d second\r)")))
      << lines[1];
}

TEST_F(ErrorFileTest, ConcurrentAppendsNeverInterleave) {
  const auto file = dir_ / "acesso.err";
  constexpr int kThreads = 8, kPerThread = 50;
  {
    // The block's end joins the threads, so the file is complete before it is read and `file`
    // outlives the references to it.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is copied because the loop goes on changing it while the threads run.
      threads.emplace_back([&file, t] {
        const std::string message = "thread " + std::to_string(t) + " " + std::string(300, 'x');
        for (int i = 0; i < kPerThread; ++i) AppendErrorFile(file, message);
      });
    }
  }
  // One digit is enough for threads 0 to 7; more than ten threads would need `\d+`.
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d thread \d x{300}\r)");
  const std::vector<std::string> lines = Lines(file);
  // 8 threads of 50 lines make 400; an append that failed shows up here, as the threads ignore its
  // result.
  EXPECT_EQ(lines.size(), std::size_t{kThreads} * kPerThread);
  for (const std::string& l : lines) ASSERT_TRUE(std::regex_match(l, line)) << l;
}

// A file that cannot be opened, or whose write fails (a full disk: /dev/full refuses every
// write, root's too), is reported once on standard error with the file and the reason.
TEST_F(ErrorFileTest, ReportsAFileThatCannotBeWrittenOnceOnStandardError) {
  const auto full = dir_ / "full" / "acesso.err";
  std::filesystem::create_directories(full.parent_path());
  // Opening through the link succeeds and the write then fails, while the report must name the
  // link's own path. The other case fails earlier, at the open, because missing-dir is never
  // created.
  std::filesystem::create_symlink("/dev/full", full);
  struct Case {
    std::filesystem::path file;
    std::string reason;
  };
  const Case kCases[] = {
      {dir_ / "missing-dir" / "acesso.err", "No such file or directory"},
      {full, "No space left on device"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    ::testing::internal::CaptureStderr();
    const bool written = AppendErrorFile(c.file, "lost");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(written);
    EXPECT_EQ(err, "Could not write the error file " + c.file.string() + ": " + c.reason + "\n");
  }
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(AppendErrorFile(dir_ / "acesso.err", "kept"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a written line says nothing";
}

}  // namespace
}  // namespace acesso
