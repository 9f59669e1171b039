#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/mutex.h"

namespace acesso::test {

// The tests' one process runner: posix_spawn with pipes, one reader thread per process, and
// every wait ended by its own limit. A process never outlives its Process object.

struct ProcessOptions {
  std::vector<std::string> args;  // after argv[0]
  // "NAME=value" sets NAME, "NAME" removes it; the rest of the test's environment is kept.
  std::vector<std::string> env;
  std::optional<std::string> input;   // standard input, then its end; none: /dev/null
  std::filesystem::path working_dir;  // empty: the test's own
};

enum class Stream { kOut, kErr };

// A started process: its standard output and error are read as they come, so it never
// blocks on a full pipe. Signals, descriptors other than the three standard ones, and the
// signal mask are not inherited.
class Process {
 public:
  // Starts `program` (searched in PATH when it has no slash). Throws std::runtime_error when
  // it cannot be started.
  explicit Process(const std::filesystem::path& program, ProcessOptions options = {});
  // Kills the process (SIGKILL) when it still runs, reaps it and stops reading.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Sends `signo`; nothing once the process has been reaped.
  void Signal(int signo);
  // Its exit status, or 128 + the signal that ended it, once it ended and all it wrote
  // before is read; nullopt while it still runs after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Kills it when it still runs and returns what Wait() returns.
  int Kill();

  // The first whole line of `stream` that starts with `prefix` (without its newline), waiting
  // up to `limit`; nullopt when it does not come in time or the stream ends first.
  std::optional<std::string> WaitForLine(std::string_view prefix,
                                         std::chrono::milliseconds limit = std::chrono::seconds(30),
                                         Stream stream = Stream::kOut);
  // The port of the "HTTP Port: N" start line; 0 when it does not come within `limit`.
  std::uint16_t WaitForPort(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // What it wrote so far.
  std::string Out() const;
  std::string Err() const;

 private:
  void ReadOutput(int wake) noexcept;
  void Reap(int status);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int wake_[2] = {-1, -1};  // written to stop the reader once the process is reaped
  mutable Mutex mu_;
  std::condition_variable changed_;
  std::string out_ GUARDED_BY(mu_);
  std::string err_ GUARDED_BY(mu_);
  bool out_ended_ GUARDED_BY(mu_) = false;  // end of file, or all read after the reaping
  bool err_ended_ GUARDED_BY(mu_) = false;
  bool drained_ GUARDED_BY(mu_) = false;  // the reader has stopped
  std::optional<int> status_;             // touched by the owning thread only
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string input_;
  std::jthread reader_;
};

struct ProcessResult {
  std::optional<int> status;  // nullopt: still running after the limit, then killed
  std::string out;
  std::string err;
};

// Runs `program` to its end, killing it after `limit`.
ProcessResult RunProcess(const std::filesystem::path& program, ProcessOptions options,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

// A fresh directory of its own holding `executable` as "acesso" (a hard link, or a copy on
// another file system): the program's own directory, so port.ini, acesso.db, acesso.key and
// acesso.err are this directory's. Removed with its contents.
class ProgramDir {
 public:
  explicit ProgramDir(const std::filesystem::path& executable);
  ~ProgramDir();
  ProgramDir(const ProgramDir&) = delete;
  ProgramDir& operator=(const ProgramDir&) = delete;

  const std::filesystem::path& Path() const { return dir_; }
  std::filesystem::path Executable() const { return dir_ / "acesso"; }
  // The TMPDIR of programs started here, where they make their cache directory.
  std::filesystem::path TempDir() const { return dir_ / "tmp"; }
  std::size_t TempEntries() const;
  std::filesystem::path File(std::string_view name) const { return dir_ / name; }
  // The contents of File(name); "" when it does not exist.
  std::string Read(std::string_view name) const;
  void Write(std::string_view name, std::string_view text) const;

  // The program with `args`: TMPDIR is TempDir(), the working directory one of its own inside
  // this directory (so that a file written beside the working directory instead of the
  // program shows).
  ProcessOptions Options(std::vector<std::string> args = {},
                         std::optional<std::string> input = std::nullopt) const;
  Process Start(std::vector<std::string> args = {}) const;
  // Runs the program with `args` and `input` to its end, killing it after `limit`.
  ProcessResult Run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace acesso::test
