/*
 * Checks the names and paths derived from the executable and the address of the start page. The
 * title, URL and error file path are computed from arguments, so tables and literals cover them.
 * ProgramPath and ProgramDirectory look at the running process, so their test depends on the name
 * of its own binary.
 */
#include "platform/app/program_info.h"

#include <gtest/gtest.h>

#include <string_view>

namespace acesso {
namespace {

TEST(ApplicationTitle, FollowsTheExecutableName) {
  struct Case {
    std::string_view file_name, title;
  };
  constexpr Case kCases[] = {
      {"acesso", "acesso"},
      {"ACESSO", "Acesso"},         // the first character kept, the rest in lower case
      {"aCeSsO.bin", "acesso"},     // up to the first "."
      {"Acesso.tar.gz", "Acesso"},  // the first ".", not the last
      {"x", "x"},
      {"9LIVES", "9lives"},
      {".hidden", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file_name);
    EXPECT_EQ(ApplicationTitle(c.file_name), c.title);
  }
}

// 80 is the default port of http, so a URL without a port means the same address.
TEST(StartUrl, LeavesOutOnlyPort80) {
  struct Case {
    int port;
    std::string_view url;
  };
  constexpr Case kCases[] = {
      {8888, "http://127.0.0.1:8888/"},
      {80, "http://127.0.0.1/"},
      {8080, "http://127.0.0.1:8080/"},
      {443, "http://127.0.0.1:443/"},  // still plain HTTP, so the port is written
      {65535, "http://127.0.0.1:65535/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(StartUrl(c.port), c.url);
  }
}

TEST(ErrorFilePath, SitsNextToTheExecutableWithExtensionErr) {
  EXPECT_EQ(ErrorFilePath("/opt/x/acesso"), "/opt/x/acesso.err");
  // An existing extension is replaced, not extended to acesso.bin.err.
  EXPECT_EQ(ErrorFilePath("/opt/x/acesso.bin"), "/opt/x/acesso.err");
}

TEST(ProgramDirectory, IsTheDirectoryOfTheRunningExecutable) {
  const std::filesystem::path exe = ProgramPath();
  EXPECT_TRUE(std::filesystem::is_regular_file(exe));
  // This is the file name of the test binary itself, so renaming that binary breaks the test.
  EXPECT_EQ(exe.filename(), "tests_app");
  EXPECT_EQ(ProgramDirectory(), exe.parent_path());
}

}  // namespace
}  // namespace acesso
