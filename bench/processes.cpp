#include "bench/processes.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/core/error.h"

namespace acesso::bench {
namespace {

using namespace std::chrono_literals;

// The null-terminated pointer array that exec wants. It only borrows the strings' storage, so the
// vector passed in must outlive it unchanged; exec does not write through the pointers, which
// makes the const_cast acceptable.
struct Argv {
  explicit Argv(const std::vector<std::string>& args) {
    for (const std::string& a : args) pointers.push_back(const_cast<char*>(a.c_str()));
    pointers.push_back(nullptr);
  }
  std::vector<char*> pointers;
};

// Runs in the child between fork and exec: async-signal-safe calls only, nothing allocated.
[[noreturn]] void ExecChild(char* const* argv, char* const* envp, const char* output, int input_fd,
                            pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before prctl took effect, and then no death signal would come. In
  // that case the child has been reparented, getppid differs, and it quits by itself.
  if (getppid() != parent) _exit(127);
  const int in = input_fd >= 0 ? input_fd : open("/dev/null", O_RDONLY);
  const int out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) _exit(127);
  // dup2 clears close-on-exec on the new descriptor, so a pipe end opened with O_CLOEXEC survives
  // as standard input.
  dup2(in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(out, STDERR_FILENO);
  // Closes everything from descriptor 3 up, so the child inherits no sockets or pipe ends of the
  // bench. This has to follow the dup2 calls, which still need the originals.
  syscall(SYS_close_range, 3U, ~0U, 0U);
  // An ignored signal stays ignored across exec, so the default is restored for the new program.
  signal(SIGPIPE, SIG_DFL);
  execvpe(argv[0], argv, envp);
  // Reached only when exec failed; 127 is also what a shell returns for a command it cannot find.
  // _exit skips the exit handlers and stdio buffers copied from the parent.
  _exit(127);
}

pid_t Fork(const std::vector<std::string>& args, const std::filesystem::path& output, int input_fd,
           const std::vector<std::string>& extra_env) {
  // All strings and pointer arrays are built before the fork, because the child must not allocate:
  // another thread could have held the allocator's lock at that moment.
  const Argv argv(args);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  const Argv envp(env_text);
  const std::string out = output.string();
  // Taken before the fork, so the child has a value to compare its getppid with.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw Error("fork: " + std::system_category().message(errno));
  if (pid == 0) {
    ExecChild(argv.pointers.data(), envp.pointers.data(), out.c_str(), input_fd, parent);
  }
  return pid;
}

// Folds a wait status into one number as shells do: exit code 3 stays 3, death by SIGKILL (9)
// becomes 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Polls for the exit of `pid` until `deadline`; the exit status, or nullopt.
std::optional<int> WaitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return DecodeStatus(status);
    // waitpid fails when there is no such child to wait for, for example one already reaped;
    // polling on would never end differently.
    if (r < 0) return -1;
    // Tested after waitpid, so even a deadline already past gets one look at the process.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Finds the line that begins with `key` and reads the number after it: "VmRSS:   1234 kB" gives
// 1234. A process that is gone leaves nothing to read and yields nullopt.
std::optional<long> StatusKiB(const std::filesystem::path& status, std::string_view key) {
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream fields(line.substr(key.size()));
    long kib = 0;
    if (fields >> kib) return kib;
  }
  return std::nullopt;
}

// The wait can block without a deadline because SIGKILL cannot be caught or ignored. If the
// process ended just before the signal, its own exit status is returned.
int KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return DecodeStatus(status);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::filesystem::path& output_file,
                           const std::vector<std::string>& extra_env)
    : output_file_(output_file) {
  // WaitForLine must not find a line that an earlier process left in the file.
  std::error_code ec;
  // The error code overload is used because the file usually need not exist yet; the child creates
  // it.
  std::filesystem::remove(output_file, ec);
  pid_ = Fork(argv, output_file, -1, extra_env);
}

// May block for up to ten seconds when the process ignores SIGTERM; returns at once if its status
// is already known.
ChildProcess::~ChildProcess() { Stop(SIGTERM, 10s); }

// Reaps the process when it finds it ended and keeps the status. From then on the pid may belong
// to another process, so status_ is checked before the pid is used.
bool ChildProcess::Running() {
  if (status_) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) status_ = DecodeStatus(status);
  if (r < 0) status_ = -1;
  return !status_.has_value();
}

std::optional<std::string> ChildProcess::WaitForLine(std::string_view prefix,
                                                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each round reopens the file and reads it from the start. Until the child has created it the
    // open fails, the inner loop does nothing, and the next round tries again.
    std::ifstream in(output_file_);
    std::string line;
    while (std::getline(in, line)) {
      const std::size_t at = line.find(prefix);
      if (at != std::string::npos) return line.substr(at + prefix.size());
    }
    // Checked after the file was read, so a line already written by a process that has since ended
    // is still found.
    if (!Running()) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

int ChildProcess::Stop(int sig, std::chrono::milliseconds grace) {
  // Running() returns false only with status_ set, so the dereference is valid on both paths. It
  // also keeps the signal from going to a pid that was already reaped.
  if (status_ || !Running()) return *status_;
  kill(pid_, sig);
  status_ = WaitUntil(pid_, std::chrono::steady_clock::now() + grace);
  if (!status_) status_ = KillAndReap(pid_);
  return *status_;
}

std::optional<int> RunToExit(const std::vector<std::string>& argv, std::string_view input,
                             const std::filesystem::path& output_file,
                             std::chrono::milliseconds timeout) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of other programs. The child must not keep a write end
  // itself, or it would never see the end of its input.
  if (pipe2(fds, O_CLOEXEC) != 0) throw Error("pipe: " + std::system_category().message(errno));
  pid_t pid = -1;
  try {
    pid = Fork(argv, output_file, fds[0], {});
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  // The child has its own copy of the read end; the parent needs only the write end.
  close(fds[0]);
  // The input is a line or two, far below the pipe's capacity, so this write cannot block.
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = write(fds[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Closing the last write end gives the child end-of-file, which a program reading its input to
  // the end waits for. The timeout starts counting after this.
  close(fds[1]);
  const auto status = WaitUntil(pid, std::chrono::steady_clock::now() + timeout);
  if (!status) {
    KillAndReap(pid);
    return std::nullopt;
  }
  return status;
}

std::optional<long> ReadRssKiB(pid_t pid) {
  return StatusKiB("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
}

namespace {

// Parent pid and CPU ticks of one /proc/<pid>/stat, or nullopt.
std::optional<std::pair<pid_t, unsigned long long>> StatOf(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: fields start after the last ")".
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  long long ppid = 0;
  fields >> state >> ppid;
  std::string skip;
  for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp .. cmajflt
  unsigned long long utime = 0, stime = 0;
  // Also fails on a truncated text, so a process that vanished during the read is left out instead
  // of counted as zero.
  if (!(fields >> utime >> stime)) return std::nullopt;
  return std::make_pair(static_cast<pid_t>(ppid), utime + stime);
}

// Calls `each` with the /proc directory and the CPU ticks of `pid` and of each of its direct
// children.
template <class Each>
void ForEachInTree(pid_t pid, Each each) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t p = 0;
    // Skips the entries of /proc whose names do not start with a number, such as "meminfo".
    if (std::from_chars(name.data(), name.data() + name.size(), p).ec != std::errc()) continue;
    const auto stat = StatOf(entry.path() / "stat");
    if (stat && (p == pid || stat->first == pid)) each(entry.path(), stat->second);
  }
}

}  // namespace

double ProcessTreeCpuSeconds(pid_t pid) {
  unsigned long long ticks = 0;
  // Covers processes present now: once a child has been reaped its ticks drop out of the sum. With
  // 100 ticks a second, 250 ticks are 2.5 s.
  ForEachInTree(pid, [&ticks](const std::filesystem::path&, unsigned long long t) { ticks += t; });
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::uint16_t FreeLoopbackPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  // Port 0 lets the kernel choose. The acceptor closes on return, which frees the port for the
  // server but also for anyone else, so it should be used soon.
  const boost::asio::ip::tcp::endpoint any(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(any.protocol(), ec);
  if (!ec) acceptor.bind(any, ec);
  if (ec) throw Error("no free loopback port: " + ec.message());
  const std::uint16_t port = acceptor.local_endpoint(ec).port();
  if (ec) throw Error("no free loopback port: " + ec.message());
  return port;
}

bool WaitForPort(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const boost::asio::ip::tcp::endpoint target(boost::asio::ip::make_address_v4("127.0.0.1"), port);
  boost::asio::io_context io;
  while (std::chrono::steady_clock::now() < deadline) {
    // A new socket for each attempt, as one whose connect failed is not reused. The successful
    // connection is closed at once, so the server sees a client that sends nothing.
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(target, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<int> AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  // Failure gives an empty list, which Pinned takes as "do not pin".
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

std::vector<std::string> Pinned(const std::vector<int>& cpus, std::vector<std::string> argv) {
  if (cpus.empty()) return argv;
  // taskset execs the command in its own process, so the pid from the fork is the command's and
  // signals reach it directly.
  argv.insert(argv.begin(), {"taskset", "-c", CpuList(cpus)});
  return argv;
}

std::string Tail(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 400 ? text.substr(text.size() - 400) : text;
}

std::string CpuList(const std::vector<int>& cpus) {
  std::string out;
  // One round writes one run of consecutive numbers. For {0,1,2,3,8} j stops at index 3, giving
  // "0-3", and the next round starts at index 4 and adds ",8". The input should be ascending for
  // runs to be found.
  for (std::size_t i = 0; i < cpus.size();) {
    std::size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(cpus[i]);
    if (j > i) out += '-' + std::to_string(cpus[j]);
    i = j + 1;
  }
  return out;
}

std::optional<std::vector<int>> ParseCpuList(std::string_view text) {
  std::vector<int> cpus;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // A single number is treated as a range with equal ends: "8" gives first = last = 8, while
    // "0-3" gives 0 and 3. A reversed range such as "3-1" is refused, and the upper bound keeps
    // numbers within what a cpu_set_t holds.
    const std::size_t dash = item.find('-');
    int first = 0, last = 0;
    const std::string_view a = item.substr(0, dash);
    const std::string_view b = dash == std::string_view::npos ? a : item.substr(dash + 1);
    if (std::from_chars(a.data(), a.data() + a.size(), first).ec != std::errc() ||
        std::from_chars(b.data(), b.data() + b.size(), last).ec != std::errc() || first < 0 ||
        last < first || last >= CPU_SETSIZE) {
      return std::nullopt;
    }
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  if (cpus.empty()) return std::nullopt;
  return cpus;
}

TempDir::TempDir(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X in place, so `pattern` must be writable and afterwards holds the
  // real path.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw Error("mkdtemp: " + std::system_category().message(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors are dropped because a destructor must not throw.
  std::filesystem::remove_all(path_, ec);
}

std::optional<ListenCounters> ReadListenCounters() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  // The file comes in pairs of lines, names and then values, under the same prefix. Reading two at
  // a time keeps them together, and the inner loop walks both in step, so a name meets its own
  // value.
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    ListenCounters counters;
    bool found = false;
    while (n >> name && v >> value) {
      if (name == "ListenOverflows") {
        counters.overflows = std::stoull(value);
        found = true;
      } else if (name == "ListenDrops") {
        counters.drops = std::stoull(value);
        found = true;
      }
    }
    if (found) return counters;
    return std::nullopt;
  }
  return std::nullopt;
}

ListenCounters ListenCountersSince(const std::optional<ListenCounters>& before,
                                   const std::optional<ListenCounters>& after) {
  if (!before || !after) return {};
  // The counters only grow while the system runs, so the unsigned difference is the number of
  // events between the readings: 12 then 15 gives 3.
  return {after->overflows - before->overflows, after->drops - before->drops};
}

long ProcessTreePeakRssKiB(pid_t pid) {
  long kib = 0;
  ForEachInTree(pid, [&kib](const std::filesystem::path& dir, unsigned long long) {
    // The peaks may come from different moments, so the sum can exceed what the processes held at
    // any one time, and shared pages count once per process. A process gone meanwhile adds 0.
    kib += StatusKiB(dir / "status", "VmHWM:").value_or(0);
  });
  return kib;
}

long RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Read again rather than assumed, so the result is the limit in force even when setrlimit was
    // refused.
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

OpenFileLimit RaiseOpenFileLimit(long wanted) {
  OpenFileLimit out;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    out.refused = "getrlimit: " + std::system_category().message(errno);
    return out;
  }
  const auto as_long = [](rlim_t v) { return v == RLIM_INFINITY ? -1 : static_cast<long>(v); };
  out.hard_before = as_long(limit.rlim_max);
  if (limit.rlim_max != RLIM_INFINITY && wanted > 0 &&
      static_cast<rlim_t>(wanted) > limit.rlim_max) {
    const rlimit raised{static_cast<rlim_t>(wanted), static_cast<rlim_t>(wanted)};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      out.refused = "the hard limit of " + std::to_string(out.hard_before) +
                    " could not be raised to " + std::to_string(wanted) + " (" +
                    std::system_category().message(errno) + ")";
    }
  }
  out.soft = RaiseOpenFileLimit();
  return out;
}

std::optional<long> OpenDescriptors(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return std::nullopt;
  long n = 0;
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    ++n;
  }
  return n;
}

std::optional<CpuTimes> ReadCpuTimes(const std::vector<int>& cpus) {
  std::ifstream in("/proc/stat");
  std::string line;
  CpuTimes sum;
  bool found = false;
  while (std::getline(in, line)) {
    if (line.rfind("cpu", 0) != 0) break;  // the cpu lines come first
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (cpus.empty()) {
      if (name != "cpu") continue;
    } else {
      int cpu = -1;
      const std::string_view digits = std::string_view(name).substr(3);
      const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), cpu);
      if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() ||
          std::find(cpus.begin(), cpus.end(), cpu) == cpus.end()) {
        continue;
      }
    }
    // user nice system idle iowait irq softirq steal (guest time is inside user already)
    std::uint64_t value = 0;
    for (int i = 0; i < 8 && fields >> value; ++i) {
      sum.total += value;
      if (i == 7) sum.steal += value;
      if (i != 3 && i != 4 && i != 7) sum.busy += value;
    }
    found = true;
  }
  if (!found) return std::nullopt;
  return sum;
}

double StealShare(const std::optional<CpuTimes>& before, const std::optional<CpuTimes>& after) {
  if (!before || !after || after->total <= before->total) return 0;
  return static_cast<double>(after->steal - before->steal) /
         static_cast<double>(after->total - before->total);
}

double BusyShare(const std::optional<CpuTimes>& before, const std::optional<CpuTimes>& after) {
  if (!before || !after || after->total <= before->total) return 0;
  return static_cast<double>(after->busy - before->busy) /
         static_cast<double>(after->total - before->total);
}

}  // namespace acesso::bench
