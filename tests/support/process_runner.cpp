/*
 * Starts child processes with their streams on pipes, gathers their output and ends them, and
 * gives a program a throwaway directory to run in. The constructor spawns the child and then a
 * reader thread, which feeds the input and appends output under mu_, waking WaitForLine() through
 * changed_. Wait() and Kill() both finish in Reap(), which stops and joins that thread before
 * closing its descriptors. Once status_ is set the pid is no longer used. ProgramDir builds on
 * this with a linked or copied executable, a work directory and its own TMPDIR.
 */
#include "tests/support/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

extern char** environ;

namespace acesso::test {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// What is left of the pipe once its writer is gone can be no more than the pipe holds; a
// helper that outlived the process and keeps writing must not hold the reader.
constexpr std::size_t kMostLeftInAPipe = std::size_t{1} << 20;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int StatusOf(int wait_status) {
  // Follows the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 137.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

int MillisLeft(SteadyTime deadline) {
  // Rounded up, so 0.4 ms left still waits 1 ms; 0 means the deadline has passed.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

// The test's environment with `changes` applied.
std::vector<std::string> Environment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& change : changes) {
    const std::string name = change.substr(0, change.find('='));
    // Testing for the '=' keeps a change to "PATH" from dropping "PATHS=x". A change with no '='
    // only removes the variable.
    std::erase_if(env, [&](const std::string& e) {
      return e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
             e[name.size()] == '=';
    });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  // The pointers borrow from `texts`, which must outlive them unchanged; exec expects the closing
  // null.
  std::vector<char*> pointers;
  for (std::string& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Where a line starting with `prefix` is, whole, in `text`.
std::optional<std::string> FindLine(const std::string& text, std::string_view prefix) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    // The last line has no newline yet and may be half written, so it counts only once the rest
    // arrives.
    if (end == std::string::npos) return std::nullopt;
    if (std::string_view(text).substr(at, end - at).starts_with(prefix)) {
      return text.substr(at, end - at);
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

Process::Process(const std::filesystem::path& program, ProcessOptions options) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1], &wake_[0], &wake_[1]})
      CloseFd(*fd);
  };
  // Close-on-exec keeps these descriptors out of children spawned by other threads: a stray copy
  // of a write end would delay end of file. The dup2 actions below give this child copies without
  // the flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0 || (options.input && ::pipe2(in, O_CLOEXEC) != 0)) {
    // Saved first, as the closes may overwrite errno.
    const int error = errno;
    close_all();
    throw std::runtime_error("pipe: " + std::generic_category().message(error));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    // Without input the child reads end of file at once instead of sharing the test's own standard
    // input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // Also what other threads of the test opened without close-on-exec, sockets above all.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  const std::string working_dir = options.working_dir.string();
  // The directory changes in the child before the exec, so a relative program path containing a
  // slash is resolved from there.
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would survive the exec; the child starts with none blocked and
  // default handling, whatever this thread has set.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text = {program.string()};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_text = Environment(options.env);
  std::vector<char*> argv = Pointers(argv_text);
  std::vector<char*> env = Pointers(env_text);
  // A bare name such as "openssl" is searched for on PATH; anything with a slash is taken as a
  // path.
  const bool search = program.string().find('/') == std::string::npos;
  const int rc =
      search ? ::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), env.data())
             : ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child has its own copies. If this process kept the write ends, the reader would never see
  // end of file.
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (rc != 0) {
    pid_ = -1;
    close_all();
    throw std::runtime_error("cannot start " + program.string() + ": " +
                             std::generic_category().message(rc));
  }

  // Glibc 2.36 declares pidfd_open() without C linkage. -1 on an old kernel: Wait() polls.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // A child that does not read its input must not block the reader thread in write(): output would
  // no longer be drained, and both sides could wait forever.
  if (in_fd_ >= 0) ::fcntl(in_fd_, F_SETFL, O_NONBLOCK);
  input_ = std::move(options.input).value_or("");
  // Started last, because the thread uses the descriptors and input_ without a lock; they are its
  // own until Reap() joins it.
  reader_ = std::jthread([this] { ReadOutput(wake_[0]); });
}

Process::~Process() {
  // An ended process has already been through Reap(), and Kill() goes through it too, so the
  // thread is gone before its wake pipe closes.
  if (!status_) Kill();
  CloseFd(pidfd_);
  CloseFd(wake_[0]);
  CloseFd(wake_[1]);
}

void Process::Signal(int signo) {
  // After reaping, the kernel may give the pid to another process.
  if (!status_) ::kill(pid_, signo);
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const SteadyTime deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int wait_status = 0;
    const pid_t reaped = ::waitpid(pid_, &wait_status, WNOHANG);
    if (reaped == pid_) {
      Reap(wait_status);
      return status_;
    }
    if (reaped < 0 && errno != EINTR) {  // not ours to reap any more: nothing can end it
      Reap(W_EXITCODE(255, 0));
      return status_;
    }
    // Checked after waitpid(), so a limit of 0 still notices a process that has already ended.
    const int left = MillisLeft(deadline);
    if (left == 0) return std::nullopt;
    if (pidfd_ >= 0) {
      // A pidfd turns readable when the process ends. The result of poll() is not needed, as the
      // loop asks waitpid() again.
      pollfd entry{pidfd_, POLLIN, 0};
      ::poll(&entry, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 5)));
    }
  }
}

int Process::Kill() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int wait_status = 0;
    // A process that exited with 3 before the signal still yields 3, since its status was waiting
    // to be reaped.
    while (::waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
    }
    Reap(wait_status);
  }
  return *status_;
}

void Process::Reap(int wait_status) {
  status_ = StatusOf(wait_status);
  const char stop = 1;
  // The byte makes the reader's poll() return, even when a helper still holds the output pipes
  // open.
  [[maybe_unused]] const ssize_t ignored = ::write(wake_[1], &stop, 1);
  // Joined before the closes below, as the thread polls and closes the same descriptors.
  // Afterwards out_ and err_ no longer change.
  if (reader_.joinable()) reader_.join();
  for (int* fd : {&in_fd_, &out_fd_, &err_fd_}) CloseFd(*fd);
}

void Process::ReadOutput(int wake) noexcept {
  // A write to the standard input of a process that ended raises SIGPIPE on this thread:
  // blocked, it leaves only EPIPE.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::string_view input = input_;
  // With nothing to send, the child gets end of file straight away.
  if (input.empty()) CloseFd(in_fd_);
  bool reaped = false;
  std::size_t left_after_reaping[2] = {kMostLeftInAPipe, kMostLeftInAPipe};
  for (;;) {
    // poll() skips negative descriptors, so closed streams drop out while the indexes stay fixed.
    // The wake byte is never read and would stay ready, hence the -1 after reaping.
    pollfd entries[4] = {{out_fd_, POLLIN, 0},
                         {err_fd_, POLLIN, 0},
                         {in_fd_, POLLOUT, 0},
                         {reaped ? -1 : wake, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0 && in_fd_ < 0) break;
    // Once the process is reaped, only what is already in the pipes is read.
    const int ready = ::poll(entries, 4, reaped ? 0 : -1);
    if (ready < 0 && errno == EINTR) continue;
    // Zero comes only after reaping, when the timeout is 0: the pipes are empty, even if some
    // helper still has them open.
    if (ready <= 0) break;
    if (entries[3].revents != 0) {
      reaped = true;
      CloseFd(in_fd_);
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a hangup without data must reach read(), whose 0 then
      // ends the stream.
      if (entries[i].revents == 0) continue;
      int& fd = i == 0 ? out_fd_ : err_fd_;
      char chunk[65536];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // Taken after the read, so callers of Out() or WaitForLine() are not held up by it.
      MutexLock lock(mu_);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(chunk, static_cast<std::size_t>(n));
        if (reaped) {
          // The min() stops the unsigned count from wrapping below zero. Full chunks of 65536
          // bytes use up the 1 MiB allowance in 16 reads.
          left_after_reaping[i] -= std::min(left_after_reaping[i], static_cast<std::size_t>(n));
        }
      }
      if (n <= 0 || (reaped && left_after_reaping[i] == 0)) {
        CloseFd(fd);
        (i == 0 ? out_ended_ : err_ended_) = true;
      }
      changed_.notify_all();
    }
    if (in_fd_ >= 0 && entries[2].revents != 0) {
      const ssize_t n = ::write(in_fd_, input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      // A full pipe (EAGAIN) keeps the rest for the next round. Closing after the last byte is
      // what gives the child its end of file.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) CloseFd(in_fd_);
    }
  }
  MutexLock lock(mu_);
  // Set here as well because the loop can stop with streams still open; a waiter would otherwise
  // sit out its whole limit.
  out_ended_ = err_ended_ = drained_ = true;
  changed_.notify_all();
}

std::optional<std::string> Process::WaitForLine(std::string_view prefix,
                                                std::chrono::milliseconds limit, Stream stream) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  std::optional<std::string> line;
  // The whole text is searched each time, so a line printed before the call is found too. The end
  // of the stream stops the wait early.
  mu_.AwaitFor(changed_, deadline - std::chrono::steady_clock::now(), [&]() REQUIRES(mu_) {
    line = FindLine(stream == Stream::kOut ? out_ : err_, prefix);
    return line || (stream == Stream::kOut ? out_ended_ : err_ended_);
  });
  return line;
}

std::uint16_t Process::WaitForPort(std::chrono::milliseconds limit) {
  constexpr std::string_view kPortLine = "HTTP Port: ";
  const std::optional<std::string> line = WaitForLine(kPortLine, limit);
  if (!line) return 0;
  const long port = std::strtol(line->c_str() + kPortLine.size(), nullptr, 10);
  // "HTTP Port: 8080" gives 8080; text that is no number, or 70000, gives 0, just like a missing
  // line.
  return port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

std::string Process::Out() const {
  MutexLock lock(mu_);
  return out_;
}

std::string Process::Err() const {
  MutexLock lock(mu_);
  return err_;
}

ProcessResult RunProcess(const std::filesystem::path& program, ProcessOptions options,
                         std::chrono::milliseconds limit) {
  Process process(program, std::move(options));
  ProcessResult result;
  result.status = process.Wait(limit);
  // The status stays empty to mark the timeout. Either way the reader has been joined, so the
  // output below is final.
  if (!result.status) process.Kill();
  result.out = process.Out();
  result.err = process.Err();
  return result;
}

ProgramDir::ProgramDir(const std::filesystem::path& executable) {
  // mkdtemp() replaces the X's in place, so the string must be writable.
  std::string pattern = (std::filesystem::temp_directory_path() / "acesso-program-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp: " + std::generic_category().message(errno));
  }
  dir_ = pattern;
  // Symbolic links are resolved so that the hard link below refers to the program file itself.
  const std::filesystem::path program = std::filesystem::canonical(executable);
  std::error_code not_linked;
  std::filesystem::create_hard_link(program, Executable(), not_linked);
  // Hard links cannot cross file systems; a copy then takes its place.
  if (not_linked) std::filesystem::copy_file(program, Executable());
  std::filesystem::create_directories(TempDir());
  std::filesystem::create_directories(dir_ / "work");
}

ProgramDir::~ProgramDir() {
  // The overload with an error code does not throw on a failed removal, which in a destructor
  // would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::size_t ProgramDir::TempEntries() const {
  // Counts direct entries only, not what lies inside subdirectories.
  const auto entries = std::filesystem::directory_iterator(TempDir());
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

std::string ProgramDir::Read(std::string_view name) const {
  std::ifstream in(File(name), std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened reads as "".
  text << in.rdbuf();
  return text.str();
}

void ProgramDir::Write(std::string_view name, std::string_view text) const {
  std::ofstream(File(name), std::ios::binary) << text;
}

ProcessOptions ProgramDir::Options(std::vector<std::string> args,
                                   std::optional<std::string> input) const {
  ProcessOptions options;
  options.args = std::move(args);
  // Temporary files of a program that honours TMPDIR land where TempEntries() counts them.
  options.env = {"TMPDIR=" + TempDir().string()};
  options.input = std::move(input);
  options.working_dir = dir_ / "work";
  return options;
}

Process ProgramDir::Start(std::vector<std::string> args) const {
  // Built directly in the caller's object: the reader thread holds `this`, so a Process must not
  // move.
  return Process(Executable(), Options(std::move(args)));
}

ProcessResult ProgramDir::Run(std::vector<std::string> args, std::optional<std::string> input,
                              std::chrono::milliseconds limit) const {
  return RunProcess(Executable(), Options(std::move(args), std::move(input)), limit);
}

}  // namespace acesso::test
