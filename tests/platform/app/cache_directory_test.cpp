/*
 * Runs CacheDirectory against real files whose modification times are set back to give them an
 * age. Purging is tested twice: by a direct call with a given time, and through the object's own
 * thread, which sleeps on a ManualClock that the test advances. That clock decides when the thread
 * runs, while a file's age comes from file system time. The last test covers the directory's
 * permissions and its removal with the object.
 */
#include "platform/app/cache_directory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace acesso {
namespace {

using std::chrono::minutes;
using FileTime = std::filesystem::file_time_type;

// The parent directories come first because an ofstream does not create them. The temporary stream
// closes at the end of its statement, so its write cannot overwrite the time set afterwards.
void WriteFile(const std::filesystem::path& file, FileTime written) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "cached";
  std::filesystem::last_write_time(file, written);
}

TEST(CacheDirectory, PurgeDeletesOnlyFilesOlderThanTheExpiry) {
  ManualClock clock;
  CacheDirectory cache(minutes(120), clock);
  // One reading serves both the ages and Purge. With a second, later reading the "exactly" file
  // would be more than 120 minutes old.
  const FileTime now = FileTime::clock::now();
  struct Case {
    const char* name;
    minutes age;
    bool deleted;
  };
  const Case kCases[] = {
      {"fresh", minutes(0), false},
      {"almost", minutes(119), false},
      {"exactly", minutes(120), false},  // "older than": the expiry itself is kept
      {"old", minutes(121), true},
      {"sub/old", minutes(600), true},  // files in sub-directories too
  };
  for (const Case& c : kCases) WriteFile(cache.Path() / c.name, now - c.age);

  EXPECT_EQ(cache.Purge(now), 2u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(cache.Path() / c.name), !c.deleted);
  }
}

TEST(CacheDirectory, PurgeThreadRunsEveryFifteenSecondsOfItsClock) {
  ManualClock clock;
  CacheDirectory cache(minutes(1), clock);
  const auto old_file = cache.Path() / "old";
  // At 5 minutes old against a 1 minute expiry the file is already due, so only the thread's
  // schedule keeps it.
  WriteFile(old_file, FileTime::clock::now() - minutes(5));

  // Bounded waits for the purge thread, which sleeps on the manual clock.
  const auto wait_until = [](auto done) {
    for (int i = 0; i < 5000 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  // The thread must be asleep before the clock moves, or it could count its 15 seconds from the
  // advanced time.
  ASSERT_TRUE(wait_until([&] { return clock.Sleepers() == 1; }));
  clock.Advance(std::chrono::seconds(14));
  // Something that must not happen cannot be awaited, so a wrongly woken thread gets 20 ms of real
  // time to delete the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(std::filesystem::exists(old_file)) << "purged before 15 s";
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(old_file); }));
}

TEST(CacheDirectory, IsPrivateAndRemovedWithItsContents) {
  ManualClock clock;
  std::filesystem::path path;
  {
    CacheDirectory cache(minutes(120), clock);
    path = cache.Path();
    ASSERT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms::owner_all);
    WriteFile(path / "a" / "b" / "file", FileTime::clock::now());
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace acesso
