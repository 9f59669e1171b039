#include "auth/password_hasher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace acesso {
namespace {

TEST(PasswordHasher, VerifiesOnlyTheHashedPassword) {
  PasswordHasher hasher;
  const std::string hash = hasher.Hash("correta");
  EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
  EXPECT_NE(hasher.Hash("correta"), hash) << "each hash has its own salt";
  EXPECT_TRUE(hasher.Verify(hash, "correta"));
  EXPECT_FALSE(hasher.Verify(hash, "Correta"));
  EXPECT_FALSE(hasher.Verify(hash, "correta "));
  EXPECT_FALSE(hasher.Verify(hash, ""));
}

TEST(PasswordHasher, WithoutAHashNothingVerifies) {
  PasswordHasher hasher;
  for (std::string_view password : {"", "admin", "correta"}) {
    EXPECT_FALSE(hasher.Verify(std::nullopt, password)) << password;
  }
}

// Many threads verifying at once: never more than the bound run together, and with a bound
// above one they do run in parallel (so the measure can see concurrency at all).
TEST(PasswordHasher, BoundsConcurrentVerifications) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2;
  for (unsigned bound : {1u, 3u}) {
    SCOPED_TRACE(bound);
    PasswordHasher hasher(bound);
    const std::string hash = hasher.Hash("senha");
    std::atomic<int> accepted{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          for (int r = 0; r < kRounds; ++r) accepted += hasher.Verify(hash, "senha") ? 1 : 0;
        });
      }
    }
    EXPECT_EQ(accepted.load(), kThreads * kRounds);
    EXPECT_LE(hasher.PeakConcurrent(), bound);
    if (bound > 1) {
      EXPECT_GT(hasher.PeakConcurrent(), 1u);
    }
  }
}

// The parent process ID of `pid`, from /proc; -1 when it is gone.
pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// The workers are this process's children, hold none of its other descriptors (a listener
// left open in one would outlive the server) nor its environment (a database password), and
// are reaped with their hasher.
TEST(PasswordHasher, HashesInChildrenThatEndWithIt) {
  constexpr std::string_view kSecret = "postgresql://acesso:segredo@db.example/acesso";
  struct SetVariable {
    SetVariable(const char* name, std::string_view value) : name_(name) {
      ::setenv(name, std::string(value).c_str(), 1);
    }
    ~SetVariable() { ::unsetenv(name_); }
    const char* name_;
  } database("ACESSO_DATABASE", kSecret);
  // Above any descriptor a worker has of its own.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const int kept[2] = {::fcntl(pipe_ends[0], F_DUPFD, 100), ::fcntl(pipe_ends[1], F_DUPFD, 100)};
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ASSERT_GE(kept[0], 100);
  ASSERT_GE(kept[1], 100);
  std::vector<pid_t> workers;
  {
    PasswordHasher hasher(2);
    const std::string hash = hasher.Hash("senha");
    EXPECT_TRUE(hasher.Verify(hash, "senha"));
    workers = hasher.IdleWorkers();
    ASSERT_FALSE(workers.empty());
    for (const pid_t pid : workers) {
      SCOPED_TRACE(pid);
      EXPECT_NE(pid, ::getpid());
      EXPECT_EQ(ParentOf(pid), ::getpid());
      std::vector<int> fds;
      for (const auto& entry :
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        fds.push_back(std::stoi(entry.path().filename().string()));
      }
      // The standard three and the worker's socket.
      EXPECT_LE(fds.size(), 4u);
      for (const int fd : kept) EXPECT_EQ(std::count(fds.begin(), fds.end(), fd), 0) << fd;
      std::ifstream environ_file("/proc/" + std::to_string(pid) + "/environ");
      const std::string environment((std::istreambuf_iterator<char>(environ_file)),
                                    std::istreambuf_iterator<char>());
      EXPECT_NE(environment.find("ACESSO_HASH_WORKER=1"), std::string::npos);
      EXPECT_EQ(environment.find(kSecret), std::string::npos);
    }
  }
  for (const pid_t pid : workers) {
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << pid;
    EXPECT_EQ(errno, ECHILD) << "already reaped: " << pid;
  }
  ::close(kept[0]);
  ::close(kept[1]);
}

// A worker killed from outside (the OOM killer, an operator) costs no answer: the run it was
// asked for gets its true result, and the next one a fresh worker.
TEST(PasswordHasher, AKilledWorkerIsReplaced) {
  PasswordHasher hasher(1);
  const std::string hash = hasher.Hash("senha");
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right);
    const std::vector<pid_t> before = hasher.IdleWorkers();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(::kill(before.front(), SIGKILL), 0);
    EXPECT_EQ(hasher.Verify(hash, right ? "senha" : "errada"), right);
    EXPECT_TRUE(hasher.Verify(hash, "senha"));
    const std::vector<pid_t> after = hasher.IdleWorkers();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after.front(), before.front());
    EXPECT_EQ(::waitpid(before.front(), nullptr, WNOHANG), -1) << "the killed one is reaped";
  }
}

TEST(DefaultHashConcurrency, CountsTheCpusThisProcessMayUse) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(DefaultHashConcurrency(), static_cast<unsigned>(CPU_COUNT(&set)));

  // Narrowed to one CPU on a thread of its own, so that the test process keeps its mask.
  unsigned narrowed = 0;
  std::jthread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof one, &one) == 0) narrowed = DefaultHashConcurrency();
  }).join();
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
}  // namespace acesso
