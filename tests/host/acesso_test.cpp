// Process tests: the real executable, copied into a fresh directory of its own so that
// port.ini, acesso.err, acesso.db and acesso.key are its own, served over real sockets.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace acesso {
namespace {

using namespace std::chrono_literals;
using Deadline = std::chrono::steady_clock::time_point;

Deadline In(std::chrono::milliseconds span) { return std::chrono::steady_clock::now() + span; }
bool Passed(Deadline d) { return std::chrono::steady_clock::now() >= d; }

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A directory of its own holding a copy of the program named "acesso".
class ProgramDir {
 public:
  ProgramDir() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("acesso-host-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::copy_file(ACESSO_EXECUTABLE, Executable());
    std::filesystem::create_directories(TempDir());
  }
  ~ProgramDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ProgramDir(const ProgramDir&) = delete;
  ProgramDir& operator=(const ProgramDir&) = delete;

  std::filesystem::path Executable() const { return dir_ / "acesso"; }
  // The program's TMPDIR, where it makes its cache directory.
  std::filesystem::path TempDir() const { return dir_ / "tmp"; }
  std::size_t TempEntries() const {
    const auto it = std::filesystem::directory_iterator(TempDir());
    return static_cast<std::size_t>(std::distance(begin(it), end(it)));
  }
  std::filesystem::path File(std::string_view name) const { return dir_ / name; }
  const std::filesystem::path& Path() const { return dir_; }
  void WritePortIni(const std::string& text) const { std::ofstream(File("port.ini")) << text; }

 private:
  std::filesystem::path dir_;
};

// A running acesso in plain mode: standard input from /dev/null, output and errors read
// through pipes.
class Server {
 public:
  explicit Server(const ProgramDir& dir) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    const std::string exe = dir.Executable().string();
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    std::vector<std::string> env_text = {"TMPDIR=" + dir.TempDir().string()};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("TMPDIR=")) env_text.emplace_back(*e);
    }
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (rc != 0) pid_ = -1;
  }
  ~Server() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_fd_);
    close(err_fd_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The first output line that starts with `prefix`, waiting for it until `timeout`.
  std::optional<std::string> WaitForLine(std::string_view prefix,
                                         std::chrono::milliseconds timeout = 30s) {
    const Deadline deadline = In(timeout);
    for (;;) {
      std::istringstream lines(out_);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(prefix) && !lines.eof()) return line;
      }
      if (Passed(deadline) || !Pump(50ms)) return std::nullopt;
    }
  }
  // The bound port, from the "HTTP Port: " start line; 0 when it never came.
  int Port() {
    const auto line = WaitForLine("HTTP Port: ");
    return line ? std::atoi(line->c_str() + 11) : 0;
  }
  void Signal(int signo) const { kill(pid_, signo); }
  // The exit status, or 128 + the signal that ended it; nullopt if still running at timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 20s) {
    const Deadline deadline = In(timeout);
    while (!status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Passed(deadline)) return std::nullopt;
      Pump(10ms);
    }
    while (Pump(0ms)) {
    }
    return status_;
  }
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

 private:
  // Reads what is ready on either pipe, waiting up to `wait`; false once both are closed.
  bool Pump(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) return !(out_eof_ && err_eof_);
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
      } else {
        (i == 0 ? out_eof_ : err_eof_) = true;
        fds[i].fd = -1;
      }
    }
    return !(out_eof_ && err_eof_);
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool out_eof_ = false, err_eof_ = false;
  std::string out_, err_;
  std::optional<int> status_;
};

// Sends `request` to 127.0.0.1:`port` and returns all the server sends until it closes the
// connection (or until `timeout`). Empty when the connection is refused.
std::string Exchange(int port, std::string_view request, std::chrono::milliseconds timeout = 10s) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    const Deadline deadline = In(timeout);
    char buffer[8192];
    while (!Passed(deadline)) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return reply;
}

bool Listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A listening socket on every local IPv4 address, holding its port.
class HeldPort {
 public:
  HeldPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A port that was free a moment ago.
int FreePort() { return HeldPort().Port(); }

int StatusOf(const std::string& reply) {
  std::smatch m;
  return std::regex_search(reply, m, std::regex(R"(^HTTP/1\.[01] (\d{3}) )")) ? std::stoi(m[1]) : 0;
}

std::string Get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

constexpr std::string_view kChrome =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

std::string Post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + std::string(kChrome) +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Starts a session and returns its ID from the window-measuring page.
std::string StartSession(int port) {
  const std::string reply =
      Exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + std::string(kChrome) +
                         "\r\n\r\n");
  std::smatch m;
  if (!std::regex_search(reply, m, std::regex(R"(name="IW_SessionID_" value="([^"]+)\")")))
    return {};
  return m[1];
}

// What a command of the program printed, and its exit status.
struct CommandResult {
  int status = -1;
  std::string out, err;
};

// Runs the program with `args`, `input` on its standard input, to its end.
CommandResult RunProgram(const ProgramDir& dir, std::vector<std::string> args,
                         const std::string& input) {
  const std::filesystem::path in_file = dir.File("stdin.txt");
  std::ofstream(in_file) << input;
  const std::filesystem::path out_file = dir.File("stdout.txt"), err_file = dir.File("stderr.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string exe = dir.Executable().string();
  std::vector<char*> argv = {exe.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  CommandResult result;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = ReadFile(out_file);
  result.err = ReadFile(err_file);
  return result;
}

TEST(Acesso, StartsWithItsStartLinesServesAndShutsDownOnSigtermOrSigint) {
  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    ProgramDir dir;
    dir.WritePortIni("[PORTS]\nPort=0\n");
    Server server(dir);
    const int port = server.Port();
    ASSERT_GT(port, 0) << server.Out() << server.Err();
    ASSERT_TRUE(server.WaitForLine("---------------------"));
    const std::string& out = server.Out();
    const auto version = out.find("Web Platform Version: 10.0.0\n");
    const auto port_line = out.find("HTTP Port: " + std::to_string(port) + "\n");
    const auto dashes = out.find("---------------------\n");
    ASSERT_NE(version, std::string::npos) << out;
    EXPECT_LT(version, port_line);
    EXPECT_LT(port_line, dashes);
    EXPECT_EQ(dir.TempEntries(), 1u);  // the cache directory

    const std::string reply = Exchange(port, Get("/nonexistent"));
    EXPECT_EQ(StatusOf(reply), 500) << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;

    server.Signal(signo);
    EXPECT_EQ(server.Wait(10s), 0) << server.Err();
    EXPECT_FALSE(Listening(port));
    EXPECT_EQ(dir.TempEntries(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.File("acesso.err")));
    EXPECT_EQ(server.Err(), "");
  }
}

TEST(Acesso, FirstStartCreatesAdminAndShowsItsPasswordOnlyOnce) {
  ProgramDir dir;
  dir.WritePortIni("[PORTS]\nPort=0\n");
  const std::string kShown = "Usuário \"admin\" criado com a senha: ";
  std::string password;
  {
    Server first(dir);
    ASSERT_GT(first.Port(), 0) << first.Err();
    const auto line = first.WaitForLine(kShown);
    ASSERT_TRUE(line) << first.Out();
    password = line->substr(kShown.size(), line->find(' ', kShown.size()) - kShown.size());
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0);
  }
  EXPECT_GE(password.size(), 16u);
  EXPECT_EQ(ReadFile(dir.File("acesso.db")).find(password), std::string::npos);
  Server second(dir);
  ASSERT_GT(second.Port(), 0) << second.Err();
  second.Signal(SIGTERM);
  ASSERT_EQ(second.Wait(), 0);
  EXPECT_EQ(second.Out().find(kShown), std::string::npos) << second.Out();
}

TEST(Acesso, UserCommandsRunWithoutAServerAndAUserMeansNoAdminAtStart) {
  ProgramDir dir;
  dir.WritePortIni("[PORTS]\nPort=0\n");
  const CommandResult added = RunProgram(dir, {"user", "add", "maria"}, "segredo\n");
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "Usuário \"maria\" criado.\n");
  EXPECT_EQ(added.out.find("HTTP Port"), std::string::npos);
  EXPECT_EQ(RunProgram(dir, {"user"}, "").status, 2);  // usage

  Server server(dir);
  ASSERT_GT(server.Port(), 0) << server.Err();
  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Out().find("admin"), std::string::npos) << server.Out();
  EXPECT_EQ(RunProgram(dir, {"user", "list"}, "").out, "maria\n");
}

TEST(Acesso, TakenPortFailsTheStartWithOneErrorLinePerAttempt) {
  const HeldPort taken;
  ProgramDir dir;
  dir.WritePortIni("[PORTS]\nPort=" + std::to_string(taken.Port()) + "\n");
  const std::string kMessage = "Could not bind socket. Address and port are already in use.";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Server server(dir);
    EXPECT_EQ(server.Wait(), 1);
    EXPECT_EQ(server.Err(), "Application Error: " + kMessage + "\n");
    EXPECT_EQ(server.Out().find("HTTP Port: "), std::string::npos) << server.Out();
    EXPECT_EQ(dir.TempEntries(), 0u);  // the cache directory went with the failed start

    std::istringstream lines(ReadFile(dir.File("acesso.err")));
    int count = 0;
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )" + kMessage + "\r");
    for (std::string l; std::getline(lines, l); ++count)
      EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_EQ(count, attempt);
  }
}

TEST(Acesso, PortOverrideFileDecidesThePortOrFailsTheStart) {
  struct Case {
    const char* name;
    std::string port_ini;
    int port;           // expected bound port; 0: chosen by the system
    std::string error;  // expected in the "Application Error" line; empty: starts
  };
  const int free_port = FreePort();
  const std::string p = std::to_string(free_port);
  const Case kCases[] = {
      {"fixed port", "[PORTS]\nPort=" + p + "\n", free_port, ""},
      {"names in any case", "[ports]\n  port = " + p + "\n", free_port, ""},
      {"missing key", "[PORTS]\nSSLPort=0\n", 0, ""},
      {"text", "[PORTS]\nPort=http\n", 0, "is not a port number"},
      {"negative", "[PORTS]\nPort=-1\n", 0, "is not a port number"},
      {"too large", "[PORTS]\nPort=65536\n", 0, "is not a port number"},
      {"secure port", "[PORTS]\nPort=0\nSSLPort=443\n", 0, "no secure listener is available"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramDir dir;
    dir.WritePortIni(c.port_ini);
    Server server(dir);
    if (!c.error.empty()) {
      EXPECT_EQ(server.Wait(), 1);
      EXPECT_TRUE(server.Err().starts_with("Application Error: ")) << server.Err();
      EXPECT_NE(server.Err().find(c.error), std::string::npos) << server.Err();
      EXPECT_FALSE(std::filesystem::exists(dir.File("acesso.err")));  // not a listener error
      continue;
    }
    const int port = server.Port();
    if (c.port != 0) {
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_GT(port, 0);
      EXPECT_NE(port, 8888);
    }
    EXPECT_EQ(StatusOf(Exchange(port, Get("/nonexistent"))), 500);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0) << server.Err();
  }
}

TEST(Acesso, BadRequestsGetTheirErrorAndTheNextRequestIsServed) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case kCases[] = {
      {"head over 8 KiB",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"body over 1 MiB", "POST /EXEC HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", 413},
      {"malformed", "NOT HTTP AT ALL\r\n\r\n", 400},
  };
  ProgramDir dir;
  dir.WritePortIni("[PORTS]\nPort=0\n");
  Server server(dir);
  const int port = server.Port();
  ASSERT_GT(port, 0) << server.Err();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string reply = Exchange(port, c.request);
    EXPECT_EQ(StatusOf(reply), c.status) << reply.substr(0, 200);
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_EQ(StatusOf(Exchange(port, Get("/nonexistent"))), 500);
  }
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Err();
}

TEST(Acesso, AnUnfinishedRequestTimesOutWith408AndServingGoesOn) {
  ProgramDir dir;
  dir.WritePortIni("[PORTS]\nPort=0\n");
  Server server(dir);
  const int port = server.Port();
  ASSERT_GT(port, 0) << server.Err();
  const auto started = std::chrono::steady_clock::now();
  const std::string reply = Exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n", 60s);
  EXPECT_EQ(StatusOf(reply), 408) << reply;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 45s);
  EXPECT_EQ(StatusOf(Exchange(port, Get("/nonexistent"))), 500);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Err();
}

TEST(Acesso, SighupEndsEverySessionAndTheServerGoesOn) {
  ProgramDir dir;
  dir.WritePortIni("[PORTS]\nPort=0\n");
  Server server(dir);
  const int port = server.Port();
  ASSERT_GT(port, 0) << server.Err();
  const std::string first = StartSession(port);
  const std::string second = StartSession(port);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  const std::string measured = "IW_TrackID_=0&IW_width=800&IW_height=600&IW_SessionID_=";
  EXPECT_EQ(StatusOf(Exchange(port, Post("/EXEC", measured + first))), 200);

  server.Signal(SIGHUP);
  EXPECT_TRUE(server.WaitForLine("Reset Sessions: 2 ended")) << server.Out();
  for (const std::string& id : {first, second}) {
    const std::string reply = Exchange(port, Post("/EXEC", measured + id));
    EXPECT_EQ(StatusOf(reply), 500);
    EXPECT_NE(reply.find("A time-out has occurred"), std::string::npos) << reply;
  }
  EXPECT_FALSE(StartSession(port).empty());  // a new visit starts as before

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Err();
}

TEST(Acesso, ShutdownWithManyLiveSessionsAndRunningRequestsExitsCleanly) {
  ProgramDir dir;
  dir.WritePortIni("[PORTS]\nPort=0\n");
  Server server(dir);
  const int port = server.Port();
  ASSERT_GT(port, 0) << server.Err();
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(StartSession(port));
  for (const std::string& id : ids) ASSERT_FALSE(id.empty());

  // Logins under way when the shutdown begins: each hashes a password for a while.
  std::vector<std::jthread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([port, id = ids[static_cast<std::size_t>(i)]] {
      Exchange(port, Post("/EXEC", "IW_TrackID_=0&IW_width=800&IW_height=600&IW_SessionID_=" + id));
      Exchange(port, Post("/EXEC", "IW_SessionID_=" + id +
                                       "&IW_TrackID_=1&IW_FormClass=TfrmLogin&IW_Action=btnEntrar"
                                       "&edtUsuario=admin&edtSenha=wrong"));
    });
  }
  std::this_thread::sleep_for(50ms);
  const auto started = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  // Under the sanitizers a page or session object left behind fails the exit status too.
  EXPECT_EQ(server.Wait(10s), 0) << server.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The terminal console in a real terminal: acesso under tmux, on a tmux server of its own.
class TerminalConsole {
 public:
  explicit TerminalConsole(const ProgramDir& dir, std::string_view shell_prefix = "")
      : socket_("acesso-test-" + std::to_string(getpid()) + "-" + dir.Path().filename().string()),
        status_file_(dir.File("exit_status")) {
    const std::string command = std::string(shell_prefix) + "cd '" + dir.Path().string() +
                                "' && echo $$ > shell_pid && env PATH=/nonexistent ./acesso;"
                                " echo $? > exit_status";
    Tmux({"-f", "/dev/null", "new-session", "-d", "-x", "110", "-y", "30", command});
    Tmux({"set-option", "-g", "set-clipboard", "on"});  // keep what OSC 52 copies
    shell_pid_file_ = dir.File("shell_pid");
  }
  ~TerminalConsole() {
    Tmux({"kill-server"});
    // A failed test may leave the program running without its terminal: end it.
    if (!ReadFile(status_file_).empty()) return;
    const std::string shell = std::to_string(std::atoi(ReadFile(shell_pid_file_).c_str()));
    std::istringstream children(ReadFile("/proc/" + shell + "/task/" + shell + "/children"));
    for (pid_t child; children >> child;) kill(child, SIGKILL);
  }
  TerminalConsole(const TerminalConsole&) = delete;
  TerminalConsole& operator=(const TerminalConsole&) = delete;

  // Waits until the screen shows every one of `texts`; Screen() is the last screen seen.
  bool Shows(std::initializer_list<std::string_view> texts,
             std::chrono::milliseconds timeout = 30s) {
    const Deadline deadline = In(timeout);
    do {
      screen_ = Capture();
      bool all = true;
      for (std::string_view t : texts) all = all && screen_.find(t) != std::string::npos;
      if (all) return true;
      std::this_thread::sleep_for(50ms);
    } while (!Passed(deadline));
    return false;
  }
  const std::string& Screen() const { return screen_; }
  // What the terminal was asked to copy, waiting up to `timeout` for it.
  std::string Clipboard(std::chrono::milliseconds timeout = 10s) {
    const Deadline deadline = In(timeout);
    std::string text;
    while (Tmux({"show-buffer"}, &text) != 0 && !Passed(deadline))
      std::this_thread::sleep_for(20ms);
    return text;
  }
  void Keys(const std::string& keys) { Tmux({"send-keys", keys}); }
  void Close() { Tmux({"kill-session"}); }
  // The program's exit status once the shell wrote it.
  std::optional<int> ExitStatus(std::chrono::milliseconds timeout = 20s) {
    const Deadline deadline = In(timeout);
    do {
      const std::string text = ReadFile(status_file_);
      if (text.ends_with("\n")) return std::atoi(text.c_str());
      std::this_thread::sleep_for(20ms);
    } while (!Passed(deadline));
    return std::nullopt;
  }

 private:
  int Tmux(std::vector<std::string> args, std::string* output = nullptr) {
    args.insert(args.begin(), {"tmux", "-L", socket_});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "tmux", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; rc == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    if (rc == 0) waitpid(pid, &status, 0);
    if (output != nullptr) *output = std::move(text);
    return rc == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Capture() {
    std::string screen;
    Tmux({"capture-pane", "-p"}, &screen);
    return screen;
  }

  std::string socket_;
  std::filesystem::path status_file_;
  std::filesystem::path shell_pid_file_;
  std::string screen_;
};

TEST(AcessoConsole, TerminalShowsTheServerRunsItsCommandsAndShutsDownOnItsKey) {
  ProgramDir dir;
  dir.WritePortIni("[PORTS]\nPort=0\n");
  TerminalConsole console(dir);
  ASSERT_TRUE(
      console.Shows({"acesso Server", "Active Sessions: 0", "Sent: 0", "F9 Execute", "Q Shutdown"}))
      << console.Screen();
  std::smatch m;
  const std::string screen = console.Screen();
  ASSERT_TRUE(std::regex_search(screen, m, std::regex(R"(Start URL: http://127\.0\.0\.1:(\d+)/)")))
      << screen;
  const int port = std::stoi(m[1]);

  EXPECT_FALSE(StartSession(port).empty());
  EXPECT_TRUE(console.Shows({"Active Sessions: 1"})) << console.Screen();
  EXPECT_EQ(console.Screen().find("Sent: 0"), std::string::npos) << console.Screen();

  console.Keys("R");
  EXPECT_TRUE(console.Shows({"Active Sessions: 0", "Sent: 0"})) << console.Screen();

  console.Keys("C");
  EXPECT_EQ(console.Clipboard(), "http://127.0.0.1:" + std::to_string(port) + "/");

  console.Keys("F9");  // there is no xdg-open in this PATH: a log line, not a crash
  console.Keys("Tab");
  EXPECT_TRUE(console.Shows(
      {"HTTP Port: " + std::to_string(port), "Execute: xdg-open: No such file or directory"}))
      << console.Screen();

  console.Keys("q");
  EXPECT_EQ(console.ExitStatus(), 0);
  EXPECT_FALSE(Listening(port));
}

TEST(AcessoConsole, ClosingTheTerminalShutsDown) {
  ProgramDir dir;
  dir.WritePortIni("[PORTS]\nPort=0\n");
  // The shell outlives the hang-up so that it can record the program's exit status.
  TerminalConsole console(dir, "trap '' HUP; ");
  ASSERT_TRUE(console.Shows({"acesso Server", "Active Sessions: 0"})) << console.Screen();
  console.Close();
  EXPECT_EQ(console.ExitStatus(), 0);
}

}  // namespace
}  // namespace acesso
