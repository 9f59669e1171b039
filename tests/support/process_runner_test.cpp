/*
 * Runs real shell and sleep commands through Process, RunProcess and ProgramDir, and checks exit
 * statuses, captured output, clean-up and a failed start. Args and Shell build the options, so
 * most tests state just a script. The 60 second sleeps are there to be cut short by a signal, by
 * Kill() or by a destructor.
 */
#include "tests/support/process_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

namespace acesso::test {
namespace {

using namespace std::chrono_literals;

ProcessOptions Args(std::vector<std::string> args) {
  ProcessOptions options;
  options.args = std::move(args);
  return options;
}

ProcessOptions Shell(std::string script) { return Args({"-c", std::move(script)}); }

TEST(Process, RunsWithItsArgumentsEnvironmentInputAndWorkingDirectory) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  // `${HOME-none}` gives "none" when HOME is unset but not when it is empty, so this tells removal
  // from blanking. cat returns once standard input is closed after the text.
  ProcessOptions options =
      Shell("echo \"$ACESSO_A|${HOME-none}\"; pwd; cat; echo oops >&2; exit 3");
  options.env = {"ACESSO_A=1", "HOME"};
  options.input = "typed\nlines\n";
  options.working_dir = dir;
  const ProcessResult result = RunProcess("sh", std::move(options));
  EXPECT_EQ(result.status, 3);
  // canonical() because the temporary directory may be reached through a symbolic link, while pwd
  // is expected to print the resolved path.
  EXPECT_EQ(result.out, "1|none\n" + std::filesystem::canonical(dir).string() + "\ntyped\nlines\n");
  EXPECT_EQ(result.err, "oops\n");
}

TEST(Process, GivesTheSignalThatEndedItAndItsLinesAsTheyCome) {
  // exec puts sleep in the shell's place under the same pid, so SIGTERM ends sleep itself and
  // leaves no child holding the pipe.
  Process process("sh", Shell("echo partial; echo 'ready at 1'; exec sleep 60"));
  EXPECT_EQ(process.WaitForLine("ready"), "ready at 1");
  EXPECT_EQ(process.WaitForLine("none", 100ms), std::nullopt);
  process.Signal(SIGTERM);
  EXPECT_EQ(process.Wait(), 128 + SIGTERM);
  EXPECT_EQ(process.Out(), "partial\nready at 1\n");
  EXPECT_EQ(process.WaitForLine("never"), std::nullopt);  // the output has ended
}

TEST(Process, IsKilledAndReapedWhenItsObjectGoes) {
  pid_t pid = -1;
  {
    Process process("sleep", Args({"60"}));
    pid = process.Pid();
    EXPECT_EQ(process.Wait(0ms), std::nullopt);
  }
  // Signal 0 delivers nothing and just looks the pid up; an unreaped child would still be found
  // and give 0.
  EXPECT_EQ(::kill(pid, 0), -1);  // not even a zombie is left
  EXPECT_EQ(errno, ESRCH);
  Process ended("sleep", Args({"60"}));
  EXPECT_EQ(ended.Kill(), 128 + SIGKILL);
}

TEST(Process, InheritsNoDescriptorBeyondTheStandardThree) {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);  // no close-on-exec
  // A number below 3 would name a standard descriptor, which the child has anyway.
  ASSERT_GE(sock, 3);
  const ProcessResult result =
      RunProcess("sh", Shell("test -e /proc/self/fd/" + std::to_string(sock)));
  EXPECT_EQ(result.status, 1);
  ::close(sock);
}

TEST(Process, AHelperThatKeepsItsOutputOpenDoesNotHoldTheWait) {
  // The background sleep inherits the shell's standard output, so the pipe reaches no end of file
  // when the shell exits. Its pid is printed so that the test can kill it afterwards.
  Process process("sh", Shell("sleep 60 & echo $!"));
  EXPECT_EQ(process.Wait(), 0);
  const std::string helper = process.Out();
  ASSERT_FALSE(helper.empty());
  ::kill(std::stoi(helper), SIGKILL);
}

TEST(Process, AProgramThatCannotStartThrows) {
  EXPECT_THROW(Process("/nonexistent/program"), std::runtime_error);
}

TEST(ProgramDir, HoldsTheProgramAndStartsItWithItsOwnTemporaryDirectory) {
  std::filesystem::path path;
  {
    ProgramDir dir("/bin/sh");
    path = dir.Path();
    EXPECT_TRUE(std::filesystem::exists(dir.Executable()));
    dir.Write("port.ini", "[PORTS]\n");
    EXPECT_EQ(dir.Read("port.ini"), "[PORTS]\n");
    EXPECT_EQ(dir.Read("missing"), "");
    const ProcessResult result = dir.Run({"-c", "echo $TMPDIR; pwd; touch $TMPDIR/x"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, dir.TempDir().string() + "\n" + (dir.Path() / "work").string() + "\n");
    // The one entry is the x that the script touched.
    EXPECT_EQ(dir.TempEntries(), 1u);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace acesso::test
