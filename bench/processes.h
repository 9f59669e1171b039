#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace acesso::bench {

// A child process started by the bench: standard input from /dev/null (or a given text),
// standard output and error into a file, killed with SIGKILL should the bench die first.
class ChildProcess {
 public:
  // Forks and runs argv (argv[0] searched in PATH) with this environment plus `extra_env`
  // ("NAME=value"). Call from the main thread only: the death signal follows the thread
  // that forks. Throws Error when fork fails.
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& output_file,
               const std::vector<std::string>& extra_env = {});
  // Stops the process if it still runs (SIGTERM, then SIGKILL).
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // True while the process has not exited.
  bool Running();
  // Waits up to `timeout` for a line of the output file that starts with `prefix`; returns
  // the rest of that line, or nullopt on timeout or when the process exits first.
  std::optional<std::string> WaitForLine(std::string_view prefix,
                                         std::chrono::milliseconds timeout);
  // Sends `sig`, waits up to `grace` for the exit, then sends SIGKILL. Returns the exit
  // status (128 + signal for a killed process). Safe to call more than once.
  int Stop(int sig, std::chrono::milliseconds grace);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path output_file_;
};

// Runs argv to its end with `input` on its standard input; returns the exit status, or
// nullopt when it did not end within `timeout` (it is killed then).
std::optional<int> RunToExit(const std::vector<std::string>& argv, std::string_view input,
                             const std::filesystem::path& output_file,
                             std::chrono::milliseconds timeout);

// VmRSS of `pid` in KiB, or nullopt when it cannot be read.
std::optional<long> ReadRssKiB(pid_t pid);

// CPU time (user + system) used so far by `pid` and its direct children, in seconds.
double ProcessTreeCpuSeconds(pid_t pid);

// A loopback TCP port that was free a moment ago.
std::uint16_t FreeLoopbackPort();

// True once a TCP connection to 127.0.0.1:`port` succeeds, trying until `timeout`.
bool WaitForPort(std::uint16_t port, std::chrono::milliseconds timeout);

// The CPUs this process may run on, in ascending order.
std::vector<int> AffinityCpus();
// "0-3,8" for {0,1,2,3,8}.
std::string CpuList(const std::vector<int>& cpus);
// Parses "0-3,8"; nullopt when malformed.
std::optional<std::vector<int>> ParseCpuList(std::string_view text);
// `argv` run under taskset on `cpus`; unchanged when `cpus` is empty.
std::vector<std::string> Pinned(const std::vector<int>& cpus, std::vector<std::string> argv);
// The last 400 bytes of `file` (a server's output, for an error message); empty when unreadable.
std::string Tail(const std::filesystem::path& file);

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The kernel's counts of connections lost at listeners in this network namespace (every
// process's, not only the server's): TcpExt ListenOverflows (the accept queue was full) and
// ListenDrops (every SYN or handshake dropped at a listener, overflows included).
struct ListenCounters {
  std::uint64_t overflows = 0, drops = 0;
};
// The counters now, or nullopt when /proc/net/netstat has neither.
std::optional<ListenCounters> ReadListenCounters();
// after - before, or zeros when either is missing.
ListenCounters ListenCountersSince(const std::optional<ListenCounters>& before,
                                   const std::optional<ListenCounters>& after);

// VmHWM (the peak resident set since it started) of `pid` plus its direct children's, in
// KiB: a server's own peak, or nginx's master and workers together.
long ProcessTreePeakRssKiB(pid_t pid);

// Raises this process's open-file soft limit to its hard limit; returns the soft limit now
// (-1 when it cannot be read or has no bound).
long RaiseOpenFileLimit();

// The open-file limits after RaiseOpenFileLimit(wanted).
struct OpenFileLimit {
  long soft = -1;         // now; -1: unbounded or unreadable
  long hard_before = -1;  // the hard limit found
  std::string refused;    // why the hard limit could not be raised to `wanted`; empty: it was
};
// Raises the hard limit to `wanted` when it is lower (it takes CAP_SYS_RESOURCE, and at most
// fs.nr_open), then the soft limit to the hard one. Children started later inherit both.
OpenFileLimit RaiseOpenFileLimit(long wanted);

// Descriptors open in `pid` (the entries of /proc/PID/fd), or nullopt when it cannot be read.
std::optional<long> OpenDescriptors(pid_t pid);

// Jiffies of /proc/stat, summed over `cpus` (empty: the machine's "cpu" line).
struct CpuTimes {
  std::uint64_t steal = 0;  // taken by the host
  std::uint64_t busy = 0;   // user, nice, system, irq and softirq: this machine's processes
  std::uint64_t total = 0;  // those, idle, iowait and steal
};
std::optional<CpuTimes> ReadCpuTimes(const std::vector<int>& cpus);
// The shares of the time between two readings that the host took from these CPUs (steal) and
// that the machine's processes ran on them (busy); 0 when either reading is missing.
double StealShare(const std::optional<CpuTimes>& before, const std::optional<CpuTimes>& after);
double BusyShare(const std::optional<CpuTimes>& before, const std::optional<CpuTimes>& after);

}  // namespace acesso::bench
