// Process tests: the real executable in a fresh directory of its own, so that port.ini,
// acesso.err, acesso.db and acesso.key are its own, served over real sockets.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <semaphore>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/command_line.h"
#include "platform/app/application.h"
#include "platform/app/standalone_server.h"
#include "platform/core/clock.h"
#include "platform/core/log_queue.h"
#include "tests/support/http_client.h"
#include "tests/support/metrics_text.h"
#include "tests/support/page_flow.h"
#include "tests/support/process_runner.h"
#include "tests/support/test_certificate.h"

namespace acesso {
namespace {

using namespace std::chrono_literals;
using test::HttpConnection;
using test::HttpExchange;
using test::HttpGet;
using test::HttpResponse;
using test::Process;
using test::ProgramDir;
using test::StartSession;

// With port 0 the system chooses a free port, so tests do not collide with each other or with a
// running server. The real number is then read from the program's output with WaitForPort.
constexpr std::string_view kPortZero = "[PORTS]\nPort=0\n";

TEST(Acesso, StartsWithItsStartLinesServesAndShutsDownOnSigtermOrSigint) {
  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    ProgramDir dir(ACESSO_EXECUTABLE);
    dir.Write("port.ini", kPortZero);
    Process server = dir.Start();
    const std::uint16_t port = server.WaitForPort();
    ASSERT_GT(port, 0) << server.Out() << server.Err();
    ASSERT_TRUE(server.WaitForLine("---------------------"));
    const std::string out = server.Out();
    const auto version = out.find("Web Platform Version: 10.0.0\n");
    const auto port_line = out.find("HTTP Port: " + std::to_string(port) + "\n");
    const auto dashes = out.find("---------------------\n");
    ASSERT_NE(version, std::string::npos) << out;
    EXPECT_LT(version, port_line);
    EXPECT_LT(port_line, dashes);
    EXPECT_EQ(out.find("Metrics:"), std::string::npos) << out;  // off unless asked for
    EXPECT_EQ(dir.TempEntries(), 1u);                           // the cache directory

    const HttpResponse reply = HttpExchange(port, HttpGet("/nonexistent"));
    EXPECT_EQ(reply.status, 500) << reply.error;
    EXPECT_EQ(reply.Header("Connection"), "close");

    server.Signal(signo);
    EXPECT_EQ(server.Wait(), 0) << server.Err();
    EXPECT_FALSE(test::Listening(port));
    EXPECT_EQ(dir.TempEntries(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.File("acesso.err")));
    EXPECT_EQ(server.Err(), "");
  }
}

// Two starts in one directory: the first finds no user and creates one, the second finds the
// database that the first left and must print no password.
TEST(Acesso, FirstStartCreatesAdminAndShowsItsPasswordOnlyOnce) {
  ProgramDir dir(ACESSO_EXECUTABLE);
  dir.Write("port.ini", kPortZero);
  const std::string kShown = "Usuário \"admin\" criado com a senha: ";
  std::string password;
  {
    // The inner scope ends the first process object before the second start, which uses the same
    // directory and database.
    Process first = dir.Start();
    ASSERT_GT(first.WaitForPort(), 0) << first.Err();
    const auto line = first.WaitForLine(kShown);
    ASSERT_TRUE(line) << first.Out();
    // The password runs from the end of the prefix to the next space. With a prefix of 40 bytes
    // and a space at 56, substr(40, 16) is taken. Sizes and positions both count bytes, so the
    // two-byte letter in the prefix does no harm.
    password = line->substr(kShown.size(), line->find(' ', kShown.size()) - kShown.size());
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0) << first.Out() << first.Err();
  }
  EXPECT_GE(password.size(), 16u);
  // Searches the raw bytes of the database file: the password must not stand there in clear text.
  EXPECT_EQ(dir.Read("acesso.db").find(password), std::string::npos);
  Process second = dir.Start();
  ASSERT_GT(second.WaitForPort(), 0) << second.Err();
  second.Signal(SIGTERM);
  ASSERT_EQ(second.Wait(), 0) << second.Out() << second.Err();
  // Read after Wait, so this is the output of the whole run and not of its first moments.
  EXPECT_EQ(second.Out().find(kShown), std::string::npos) << second.Out();
}

TEST(Acesso, UserCommandsRunWithoutAServerAndAUserMeansNoAdminAtStart) {
  ProgramDir dir(ACESSO_EXECUTABLE);
  dir.Write("port.ini", kPortZero);
  const test::ProcessResult added = dir.Run({"user", "add", "maria"}, "segredo\n");
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "Usuário \"maria\" criado.\n");
  EXPECT_EQ(added.out.find("HTTP Port"), std::string::npos);
  EXPECT_EQ(dir.Run({"user"}).status, 2);  // usage
  const test::ProcessResult changed = dir.Run({"user", "passwd", "maria"}, "nova\n");
  EXPECT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(changed.out, "Senha do usuário \"maria\" alterada.\n");

  Process server = dir.Start();
  ASSERT_GT(server.WaitForPort(), 0) << server.Err();
  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(), 0) << server.Out() << server.Err();
  EXPECT_EQ(server.Out().find("admin"), std::string::npos) << server.Out();
  EXPECT_EQ(dir.Run({"user", "list"}).out, "maria\n");
}

// The state letter of process `pid` from /proc ('Z': ended, not yet reaped), and its parent;
// nullopt when it is gone.
struct ProcessStat {
  std::string name;
  char state = '\0';
  pid_t parent = -1;
};
std::optional<ProcessStat> StatOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');  // the name may hold blanks and parentheses
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcessStat stat;
  stat.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  rest >> stat.state >> stat.parent;
  return stat;
}

// The hash workers ("acesso-hash") whose parent is `parent`.
std::vector<pid_t> HashWorkersOf(pid_t parent) {
  std::vector<pid_t> workers;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::optional<ProcessStat> stat = StatOf(pid);
    if (stat && stat->parent == parent && stat->name == "acesso-hash") workers.push_back(pid);
  }
  return workers;
}

// A hash worker killed while idle (the first start's hashing leaves one) is reaped by the
// running server's loop, though no login comes to find it; the server goes on.
TEST(Acesso, AHashWorkerKilledWhileIdleIsReapedWithoutALogin) {
  ProgramDir dir(ACESSO_EXECUTABLE);
  dir.Write("port.ini", kPortZero);
  Process server = dir.Start();
  ASSERT_GT(server.WaitForPort(), 0) << server.Err();
  ASSERT_TRUE(server.WaitForLine("Usuário \"admin\" criado")) << server.Out();
  const std::vector<pid_t> workers = HashWorkersOf(server.Pid());
  ASSERT_FALSE(workers.empty());
  ASSERT_EQ(::kill(workers.front(), SIGKILL), 0);
  // Bounded: the loop reaps within about a second.
  const auto limit = std::chrono::steady_clock::now() + 30s;
  std::optional<ProcessStat> stat = StatOf(workers.front());
  while (stat && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(20ms);
    stat = StatOf(workers.front());
  }
  EXPECT_FALSE(stat) << "still there, state " << stat->state;
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Out() << server.Err();
}

// The held port stays taken for the whole test and the directory is shared by both attempts, so
// the second attempt also shows that the error file is appended to and not replaced.
TEST(Acesso, TakenPortFailsTheStartWithOneErrorLinePerAttempt) {
  const test::HeldPort taken;
  ProgramDir dir(ACESSO_EXECUTABLE);
  dir.Write("port.ini", "[PORTS]\nPort=" + std::to_string(taken.Port()) + "\n");
  const std::string kMessage = "Could not bind socket. Address and port are already in use.";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Process server = dir.Start();
    // No signal is sent: the program has to give up on its own, with status 1.
    EXPECT_EQ(server.Wait(), 1);
    EXPECT_EQ(server.Err(), "Application Error: " + kMessage + "\n");
    EXPECT_EQ(server.Out().find("HTTP Port: "), std::string::npos) << server.Out();
    EXPECT_EQ(dir.TempEntries(), 0u);  // the cache directory went with the failed start

    std::istringstream lines(dir.Read("acesso.err"));
    int count = 0;
    // The file ends its lines with a carriage return and a line feed. getline removes just the
    // line feed, so the carriage return is still there to be matched.
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )" + kMessage + "\r");
    for (std::string l; std::getline(lines, l); ++count)
      EXPECT_TRUE(std::regex_match(l, line)) << l;
    // One line per attempt: after the first start the file holds 1 line, after the second 2.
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
  const int free_port = test::FreePort();
  const std::string p = std::to_string(free_port);
  const Case kCases[] = {
      {"fixed port", "[PORTS]\nPort=" + p + "\n", free_port, ""},
      {"names in any case", "[ports]\n  port = " + p + "\n", free_port, ""},
      {"missing key", "[PORTS]\nSSLPort=0\n", 0, ""},
      {"text", "[PORTS]\nPort=http\n", 0, "is not a port number"},
      {"negative", "[PORTS]\nPort=-1\n", 0, "is not a port number"},
      {"too large", "[PORTS]\nPort=65536\n", 0, "is not a port number"},
      {"secure port", "[PORTS]\nPort=0\nSSLPort=443\n", 0,
       "the secure listener has no certificate"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramDir dir(ACESSO_EXECUTABLE);
    dir.Write("port.ini", c.port_ini);
    Process server = dir.Start();
    if (!c.error.empty()) {
      EXPECT_EQ(server.Wait(), 1);
      EXPECT_TRUE(server.Err().starts_with("Application Error: ")) << server.Err();
      EXPECT_NE(server.Err().find(c.error), std::string::npos) << server.Err();
      EXPECT_FALSE(std::filesystem::exists(dir.File("acesso.err")));  // not a listener error
      continue;
    }
    const std::uint16_t port = server.WaitForPort();
    if (c.port != 0) {
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_GT(port, 0);
      EXPECT_NE(port, 8888);
    }
    const HttpResponse reply = HttpExchange(port, HttpGet("/nonexistent"));
    EXPECT_EQ(reply.status, 500) << reply.error;
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0) << server.Err();
  }
}

// One server takes all the cases in turn, so a bad request that damaged the listener would also
// show in the good request sent after it.
TEST(Acesso, BadRequestsGetTheirErrorAndTheNextRequestIsServed) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // The first head is over the limit by its 9000 filler bytes alone, as 8 KiB is 8192. The second
  // request announces 2000000 bytes, more than the 1048576 of 1 MiB, and sends none of them: the
  // answer has to come from the announced length.
  const Case kCases[] = {
      {"head over 8 KiB",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"body over 1 MiB", "POST /EXEC HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", 413},
      {"malformed", "NOT HTTP AT ALL\r\n\r\n", 400},
  };
  ProgramDir dir(ACESSO_EXECUTABLE);
  dir.Write("port.ini", kPortZero);
  Process server = dir.Start();
  const std::uint16_t port = server.WaitForPort();
  ASSERT_GT(port, 0) << server.Err();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const HttpResponse reply = HttpExchange(port, c.request);
    EXPECT_EQ(reply.status, c.status) << reply.error;
    EXPECT_EQ(reply.Header("Connection"), "close");
    const HttpResponse next = HttpExchange(port, HttpGet("/nonexistent"));
    EXPECT_EQ(next.status, 500) << next.error;
  }
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Err();
}

// The 408 itself comes from the listener's time-out, tested in process with a short one
// (HttpServerTest.SlowRequestGets408AfterTheTotalTimeNotPerRead); waiting out the program's
// 30 s here would prove no more. The value is read in the next test.
TEST(Acesso, AnUnfinishedRequestIsHeldWhileTheNextIsServed) {
  ProgramDir dir(ACESSO_EXECUTABLE);
  dir.Write("port.ini", kPortZero);
  Process server = dir.Start();
  const std::uint16_t port = server.WaitForPort();
  ASSERT_GT(port, 0) << server.Err();
  // Silent: a request that has begun must also keep a minimum data rate, which would cut it
  // after its grace on a machine slow enough; a silent one has only the 30 s.
  HttpConnection unfinished(port);
  ASSERT_TRUE(unfinished.Connected()) << unfinished.Error();

  const HttpResponse next = HttpExchange(port, HttpGet("/nonexistent"));
  EXPECT_EQ(next.status, 500) << next.error;
  // Served after the unfinished request came, and that one is neither answered nor cut.
  EXPECT_FALSE(unfinished.Readable(0ms));

  // Closed before the signal, so the exit status here does not depend on how a shutdown treats an
  // open connection; the test with many live sessions covers that.
  unfinished.Close();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Err();
}

// The request time-out of the running program, read instead of waited for: the standalone
// server started as main starts it, from the program's registered controller and its stored
// definition, with a port.ini beside the program; its listener is made from these settings.
TEST(Acesso, TheStartedServerGivesARequestThirtySeconds) {
  ProgramDir dir(ACESSO_EXECUTABLE);
  dir.Write("port.ini", kPortZero);
  LogQueue log;
  SteadyClock clock;
  // Runs inside the test process, so the path of the program in the test directory is passed in to
  // have port.ini looked up beside it. The log and the clock are declared first and so outlive the
  // server.
  const TIWStandAloneServer server(Application->Registry(), dir.Executable(), log, clock);
  EXPECT_EQ(server.Settings().RequestTimeoutMs, 30'000);
  // The setting is in milliseconds and the listener's option is a duration: 30000 ms must arrive
  // as 30 s, not as another unit.
  EXPECT_EQ(server.HttpOptions().request_timeout, std::chrono::seconds(30));
}

// SIGHUP is a reset here and not an end: both sessions go, while the process and its listener
// stay.
TEST(Acesso, SighupEndsEverySessionAndTheServerGoesOn) {
  ProgramDir dir(ACESSO_EXECUTABLE);
  dir.Write("port.ini", kPortZero);
  Process server = dir.Start();
  const std::uint16_t port = server.WaitForPort();
  ASSERT_GT(port, 0) << server.Err();
  const std::string first = StartSession(port);
  const std::string second = StartSession(port);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // Takes one session past its first page and leaves the other there, so the reset has to end
  // sessions at different stages.
  const HttpResponse measured = HttpExchange(port, test::MeasuringPost(first, 800, 600));
  EXPECT_EQ(measured.status, 200) << measured.error;

  server.Signal(SIGHUP);
  // The signal is handled at some later moment, so the old IDs are tried after this line has been
  // printed; the count of 2 covers both sessions.
  EXPECT_TRUE(server.WaitForLine("Reset Sessions: 2 ended")) << server.Out();
  for (const std::string& id : {first, second}) {
    const HttpResponse reply = HttpExchange(port, test::MeasuringPost(id, 800, 600));
    EXPECT_EQ(reply.status, 500) << reply.error;
    EXPECT_NE(reply.body.find("A time-out has occurred"), std::string::npos) << reply.body;
  }
  EXPECT_FALSE(StartSession(port).empty());  // a new visit starts as before

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Err();
}

// Shuts down with idle sessions, running logins and a silent connection all present at once. Each
// could hold up the exit or be left behind, and the exit status has to be 0 all the same.
TEST(Acesso, ShutdownWithManyLiveSessionsAndRunningRequestsExitsCleanly) {
  ProgramDir dir(ACESSO_EXECUTABLE);
  dir.Write("port.ini", kPortZero);
  Process server = dir.Start();
  const std::uint16_t port = server.WaitForPort();
  ASSERT_GT(port, 0) << server.Err();
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(StartSession(port));
  for (const std::string& id : ids) ASSERT_FALSE(id.empty());

  // Logins under way when the shutdown begins: each hashes a password for a while.
  constexpr int kLogins = 4;
  // Counts the logins that have been sent. It is declared before the client threads, so they are
  // joined before it is destroyed.
  std::counting_semaphore<kLogins> sent(0);
  std::vector<std::jthread> clients;
  for (int i = 0; i < kLogins; ++i) {
    // Port and ID are copied into the thread; the semaphore is shared by reference.
    clients.emplace_back([port, &sent, id = ids[static_cast<std::size_t>(i)]] {
      // The login form needs this step first: the measuring post brings the session to the page
      // whose button is pressed next.
      HttpExchange(port, test::MeasuringPost(id, 800, 600));
      HttpConnection login(port);
      login.Send(
          test::EventPost(
              id, 1, "btnEntrar",
              {{"IW_FormClass", "TfrmLogin"}, {"edtUsuario", "admin"}, {"edtSenha", "wrong"}})
              .Wire());
      // Released after sending and not after the answer, so the signal can reach the server while
      // passwords are still being hashed.
      sent.release();
      // The result is ignored on purpose: a login may be answered or cut off by the shutdown, and
      // both are fine here. Reading on keeps the client's end open meanwhile.
      login.ReadToClose(30s);
    });
  }
  // Takes one permit per login, so all four have been sent before the signal. The limit turns a
  // stuck client into a failure instead of a hang.
  for (int i = 0; i < kLogins; ++i) ASSERT_TRUE(sent.try_acquire_for(30s));
  // And a connection whose request never comes: the shutdown ends it, not its time-out (it is
  // silent, so no minimum data rate can cut it first either).
  HttpConnection unfinished(port);
  ASSERT_TRUE(unfinished.Connected()) << unfinished.Error();

  server.Signal(SIGTERM);
  // Under the sanitizers a page or session object left behind fails the exit status too.
  EXPECT_EQ(server.Wait(), 0) << server.Err();
  const test::Received cut = unfinished.ReadToClose();
  EXPECT_TRUE(cut.closed);
  // A 408 would mean that the request time-out had ended this connection and not the shutdown.
  EXPECT_NE(test::ParseResponse(cut.bytes).status, 408) << cut.bytes;
}

// The readiness answer over the wire: its status, and for HEAD no body.
int Readiness(std::uint16_t port, std::string_view method = "GET") {
  // The request asks for the connection to be closed, so reading to the close gives the complete
  // answer, including bytes that should not be there.
  HttpConnection connection(port);
  connection.Send(std::string(method) +
                  " /iwres/ready HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const test::Received received = connection.ReadToClose();
  if (method == "HEAD") {
    const std::size_t head_end = received.bytes.find("\r\n\r\n");
    // The blank line that ends the head must be the last thing received: found at 100, it needs a
    // total of 104 bytes. One body byte more, or no complete head, gives -1.
    if (head_end == std::string::npos || head_end + 4 != received.bytes.size()) return -1;
    // Takes the three digits after the first space: in "HTTP/1.1 503" the space is at 8, so the
    // status is read from 9 to 11.
    return std::atoi(received.bytes.substr(received.bytes.find(' ') + 1, 3).c_str());
  }
  const HttpResponse reply = test::ParseResponse(received.bytes);
  // Readiness must not be answered from a cache. Like -1 above, -2 is no possible status, so a
  // caller's comparison fails and shows which rule was broken.
  if (reply.Header("Cache-Control") != "no-store") return -2;
  return reply.status;
}

// Each case runs to its end in a fresh directory. Refusals must keep standard output empty and
// explain themselves on standard error, and neither they nor help and version may leave files
// behind.
TEST(AcessoCommandLine, HelpAndVersionExitZeroBadUsageExitsTwoAndStartsNothing) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out_start;  // of standard output
    std::string err_start;  // of standard error; the usage follows a refusal
  };
  const Case kCases[] = {
      {{"--help"}, {}, 0, "Usage: acesso", ""},
      {{"--version"}, {}, 0, "acesso 10.0.0\n", ""},
      {{"--bogus"}, {}, 2, "", "acesso: unknown option \"--bogus\"\nUsage: acesso"},
      {{"--port"}, {}, 2, "", "acesso: --port needs a value\nUsage: acesso"},
      {{"--port", "65536"}, {}, 2, "", "acesso: --port: \"65536\" is not a port number"},
      {{"--instance", "Web-1"}, {}, 2, "", "acesso: --instance: \"Web-1\" is not an instance"},
      {{"--trusted-proxy", "10.1"}, {}, 2, "", "acesso: --trusted-proxy: \"10.1\" is not an"},
      {{"--dir", "/nonexistent-acesso-dir"}, {}, 2, "", "acesso: --dir: \"/nonexistent-acesso"},
      {{}, {"ACESSO_PORT=0"}, 2, "", "acesso: ACESSO_PORT: \"0\" is not a port number"},
      {{"user", "list", "--port", "80"}, {}, 2, "", "acesso: --port does not apply"},
  };
  for (const Case& c : kCases) {
    // front() must not be called on an empty list, so the one case without arguments is named by
    // its environment entry.
    SCOPED_TRACE(c.args.empty() ? c.env.front() : c.args.front());
    ProgramDir dir(ACESSO_EXECUTABLE);
    // If a case started the server by mistake, it would take a free port and run into the 30 s
    // limit instead of disturbing another program.
    dir.Write("port.ini", kPortZero);
    test::ProcessOptions options = dir.Options(c.args);
    options.env = c.env;
    const test::ProcessResult result = test::RunProcess(dir.Executable(), options, 30s);
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    EXPECT_TRUE(result.out.starts_with(c.out_start)) << result.out;
    EXPECT_TRUE(result.err.starts_with(c.err_start)) << result.err;
    if (c.status == 2) {
      // The line break before the usage shows that a message stands above it, which also holds for
      // the cases whose expected start stops short of the usage.
      EXPECT_NE(result.err.find("\nUsage: acesso"), std::string::npos) << result.err;
      EXPECT_EQ(result.out, "");
    }
    // Nothing was opened or created, not even the user database.
    EXPECT_FALSE(std::filesystem::exists(dir.File("acesso.db")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("acesso.key")));
  }
}

TEST(AcessoCommandLine, DirAndPortChooseTheFilesAndTheListenerOverPortIni) {
  ProgramDir dir(ACESSO_EXECUTABLE);
  dir.Write("port.ini", "[PORTS]\nPort=1\n");  // the executable's own: never read here
  const std::filesystem::path data = dir.File("data");
  std::filesystem::create_directory(data);
  const int ini_port = test::FreePort();
  { std::ofstream(data / "port.ini") << "[PORTS]\nPort=" << ini_port << "\n"; }
  const std::string d = data.string();

  const test::ProcessResult added = dir.Run({"user", "add", "--dir", d, "maria"}, "segredo\n");
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(dir.Run({"user", "list", "--dir", d}).out, "maria\n");
  EXPECT_EQ(dir.Run({"user", "list"}).out, "");  // the executable's directory has no maria
  const std::filesystem::path other_db = dir.File("other.db");
  ASSERT_EQ(
      dir.Run({"user", "add", "joao", "--database", "sqlite:" + other_db.string()}, "segredo\n")
          .status,
      0);
  EXPECT_EQ(dir.Run({"user", "list", "--database=sqlite:" + other_db.string()}).out, "joao\n");
  const test::ProcessResult unsupported = dir.Run({"user", "list", "--database", "mysql://u:pw@h"});
  EXPECT_EQ(unsupported.status, 1);
  // Its password was on the command line too, so the warning comes first.
  EXPECT_EQ(unsupported.err, std::string(kDatabasePasswordWarning) +
                                 "\nErro: banco de dados desconhecido: use sqlite:CAMINHO, "
                                 "postgresql://... ou postgres://...\n");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int port;
  };
  const int flag_port = test::FreePort();
  const int env_port = test::FreePort();
  const Case kCases[] = {
      {"port.ini of --dir", {"--dir", d}, {}, ini_port},
      {"ACESSO_DIR", {}, {"ACESSO_DIR=" + d}, ini_port},
      {"ACESSO_PORT over port.ini",
       {"--dir", d},
       {"ACESSO_PORT=" + std::to_string(env_port)},
       env_port},
      {"--port over ACESSO_PORT",
       {"--port", std::to_string(flag_port), "--dir", d},
       {"ACESSO_PORT=" + std::to_string(env_port)},
       flag_port},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::ProcessOptions options = dir.Options(c.args);
    options.env = c.env;
    Process server(dir.Executable(), options);
    EXPECT_EQ(server.WaitForPort(), c.port) << server.Out() << server.Err();
    ASSERT_TRUE(server.WaitForLine("---------------------")) << server.Out();
    EXPECT_EQ(server.Out().find("admin"), std::string::npos);  // maria is in data's database
    EXPECT_EQ(HttpExchange(static_cast<std::uint16_t>(c.port), HttpGet("/x")).status, 500);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0) << server.Err();
  }
  EXPECT_TRUE(std::filesystem::exists(data / "acesso.db"));
  EXPECT_TRUE(std::filesystem::exists(data / "acesso.key"));
  EXPECT_FALSE(std::filesystem::exists(dir.File("acesso.key")));

  // A listener that cannot open writes its error file into the chosen directory too.
  const test::HeldPort taken;
  Process refused = dir.Start({"--dir", d, "--port", std::to_string(taken.Port())});
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_NE(refused.Err().find("already in use"), std::string::npos) << refused.Err();
  EXPECT_TRUE(std::filesystem::exists(data / "acesso.err"));
  EXPECT_FALSE(std::filesystem::exists(dir.File("acesso.err")));

  // --key-file puts the cookie key where it says.
  const std::filesystem::path key = dir.File("elsewhere.key");
  Process keyed = dir.Start(
      {"--dir", d, "--key-file", key.string(), "--port", std::to_string(test::FreePort())});
  ASSERT_GT(keyed.WaitForPort(), 0) << keyed.Err();
  keyed.Signal(SIGTERM);
  EXPECT_EQ(keyed.Wait(), 0) << keyed.Err();
  EXPECT_TRUE(std::filesystem::exists(key));
}

// The command line's database password leaves /proc/PID/cmdline (what ps shows every local
// user) at once, and the program says what to use instead: the server in its log, a user
// command on standard error. The database listens and never answers, so each waits in its
// connection (connect_timeout=2) and then fails the start.
TEST(AcessoCommandLine, ADatabasePasswordLeavesTheProcessListAndAWarningSaysWhatToUse) {
  const std::string kSecret = "s3cret-da-base";
  for (const bool server : {true, false}) {
    SCOPED_TRACE(server ? "server" : "user list");
    const test::HeldPort database;
    const std::string url = "postgresql://acesso:" + kSecret +
                            "@127.0.0.1:" + std::to_string(database.Port()) +
                            "/acesso?connect_timeout=2";
    ProgramDir dir(ACESSO_EXECUTABLE);
    dir.Write("port.ini", kPortZero);
    Process program =
        dir.Start(server ? std::vector<std::string>{"--database", url}
                         : std::vector<std::string>{"user", "list", "--database=" + url});
    std::string cmdline;
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < limit && !program.Wait(0ms)) {
      std::ifstream in("/proc/" + std::to_string(program.Pid()) + "/cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (cmdline.find("***") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(cmdline.find("postgresql://acesso:***@127.0.0.1:"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find(kSecret), std::string::npos) << cmdline;
    EXPECT_EQ(program.Wait(60s), 1);
    const std::string said = server ? program.Out() : program.Err();
    EXPECT_NE(said.find(kDatabasePasswordWarning), std::string::npos) << said;
    EXPECT_EQ((program.Out() + program.Err()).find(kSecret), std::string::npos);
  }
}

// The option and the environment variable must have the same effect, so the whole test runs once
// with each.
TEST(AcessoCommandLine, AnInstanceNamesEverySessionIdAndItsSessionsWork) {
  for (const bool from_env : {false, true}) {
    SCOPED_TRACE(from_env ? "ACESSO_INSTANCE" : "--instance");
    ProgramDir dir(ACESSO_EXECUTABLE);
    dir.Write("port.ini", kPortZero);
    test::ProcessOptions options = dir.Options();
    if (from_env) {
      options.env = {"ACESSO_INSTANCE=web2"};
    } else {
      options.args = {"--instance", "web2"};
    }
    Process server(dir.Executable(), options);
    const std::uint16_t port = server.WaitForPort();
    ASSERT_GT(port, 0) << server.Err();
    const std::string id = StartSession(port);
    // Fatal, because the rest of the test cuts off the first five characters as the name and its
    // dot.
    ASSERT_TRUE(id.starts_with("web2.")) << id;
    // 18 bytes are 144 bits, and at 6 bits a character that makes 24 characters without padding,
    // so the ID has 29 in all.
    EXPECT_EQ(id.size(), 5u + 24u) << id;  // the name, ".", 18 random bytes in base64url
    const HttpResponse login = HttpExchange(port, test::MeasuringPost(id, 800, 600));
    EXPECT_EQ(login.status, 200) << login.error;
    EXPECT_EQ(test::HiddenField(login, "IW_SessionID_"), id);
    // The same random part under another instance's name is an unknown session.
    const HttpResponse other = HttpExchange(port, test::MeasuringPost("web1." + id.substr(5)));
    EXPECT_EQ(other.status, 500);
    EXPECT_NE(other.body.find("A time-out has occurred"), std::string::npos);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0) << server.Err();
  }
}

// Follows a drain from start to end: ready before it, then not ready and closed to new visits
// while the live session is still served, and finally an exit without SIGTERM once that session is
// gone.
TEST(AcessoDrain, Sigusr1RefusesNewSessionsServesTheLiveOneAndExitsWhenItEnds) {
  ProgramDir dir(ACESSO_EXECUTABLE);
  dir.Write("port.ini", kPortZero);
  Process server = dir.Start();
  const std::uint16_t port = server.WaitForPort();
  ASSERT_GT(port, 0) << server.Err();
  EXPECT_EQ(Readiness(port), 200);
  EXPECT_EQ(Readiness(port, "HEAD"), 200);
  const std::string live = StartSession(port);
  ASSERT_FALSE(live.empty());
  ASSERT_EQ(HttpExchange(port, test::MeasuringPost(live, 800, 600)).status, 200);

  server.Signal(SIGUSR1);
  // Signals are handled asynchronously, so the probes below wait for this line; sent earlier, they
  // could still meet a server that accepts sessions.
  ASSERT_TRUE(server.WaitForLine("Drain started: 1 session left")) << server.Out();
  EXPECT_EQ(Readiness(port), 503);
  EXPECT_EQ(Readiness(port, "HEAD"), 503);
  const HttpResponse refused = HttpExchange(port, test::StartRequest());
  EXPECT_EQ(refused.status, 503) << refused.error;
  EXPECT_EQ(refused.Header("Retry-After"), "10");
  // A refused visit must not be handed a session, or the drain would have one more to wait for.
  EXPECT_EQ(test::HiddenField(refused, "IW_SessionID_"), "");

  // The live session goes on: "Entrar" without a password is answered by its page's alert.
  const HttpResponse served = HttpExchange(
      port,
      test::EventPost(live, 1, "btnEntrar",
                      {{"IW_FormClass", "TfrmLogin"}, {"edtUsuario", "x"}, {"edtSenha", ""}}));
  EXPECT_EQ(served.status, 200) << served.error;
  EXPECT_EQ(test::HiddenField(served, "IW_SessionID_"), live);
  // The event was sent with track ID 1, and the page that answers it carries the next one, so the
  // session really advanced.
  EXPECT_EQ(test::HiddenField(served, "IW_TrackID_"), "2");
  // Wait gives no status while the process is still running, so an empty result after 200 ms is
  // the wanted outcome.
  EXPECT_FALSE(server.Wait(200ms)) << "exited with a live session";

  // Its end (here by Reset Sessions) is the last: the process ends on its own.
  server.Signal(SIGHUP);
  EXPECT_EQ(server.Wait(), 0) << server.Out() << server.Err();
  EXPECT_NE(server.Out().find("Drain: 0 sessions left\n"), std::string::npos) << server.Out();
  EXPECT_FALSE(test::Listening(port));
  EXPECT_EQ(dir.TempEntries(), 0u);
}

// The terminal console in a real terminal: acesso under tmux, on a tmux server of its own.
class TerminalConsole {
 public:
  // The socket name joins the process ID and the directory's name, so tests running side by side
  // each talk to their own tmux server. The prefix is shell text put before the command, such as a
  // trap.
  explicit TerminalConsole(const ProgramDir& dir, std::string_view shell_prefix = "")
      : socket_("acesso-test-" + std::to_string(getpid()) + "-" + dir.Path().filename().string()),
        status_file_(dir.File("exit_status")),
        shell_pid_file_(dir.File("shell_pid")) {
    // The shell records its own process ID first, for the destructor, and the exit status last,
    // whatever that status is. The empty PATH applies to the program alone and hides xdg-open from
    // it; "./acesso" needs no search.
    const std::string command = std::string(shell_prefix) + "cd '" + dir.Path().string() +
                                "' && echo $$ > shell_pid && env PATH=/nonexistent ./acesso;"
                                " echo $? > exit_status";
    // Reading /dev/null as configuration keeps the user's own tmux settings out, and the fixed
    // size of 110 by 30 keeps the screen layout the same on every machine.
    Tmux({"-f", "/dev/null", "new-session", "-d", "-x", "110", "-y", "30", command});
    Tmux({"set-option", "-g", "set-clipboard", "on"});  // keep what OSC 52 copies
  }
  ~TerminalConsole() {
    Tmux({"kill-server"});
    // A failed test may leave the program running without its terminal: end it.
    if (!ReadText(status_file_).empty()) return;
    // Passing the text through a number makes a missing or unreadable file into "0". There is no
    // /proc/0, so the list of children is then empty and nothing is killed.
    const std::string shell = std::to_string(std::atoi(ReadText(shell_pid_file_).c_str()));
    // The kernel lists the shell's children here as numbers separated by spaces. If the shell is
    // gone, the file is too, and the loop ends at once.
    std::istringstream children(ReadText("/proc/" + shell + "/task/" + shell + "/children"));
    for (pid_t child; children >> child;) kill(child, SIGKILL);
  }
  TerminalConsole(const TerminalConsole&) = delete;
  TerminalConsole& operator=(const TerminalConsole&) = delete;

  // Waits until the screen shows every one of `texts`; Screen() is the last screen seen.
  bool Shows(std::initializer_list<std::string_view> texts,
             std::chrono::milliseconds timeout = 30s) {
    return ShowsWithout(texts, {}, timeout);
  }
  // As Shows, and none of `absent` is on the screen at the same time.
  bool ShowsWithout(std::initializer_list<std::string_view> texts,
                    std::initializer_list<std::string_view> absent,
                    std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The screen is captured before the clock is looked at, so even a time-out of zero gives one
    // check.
    do {
      screen_ = Tmux({"capture-pane", "-p"}).out;
      // All texts are judged on the same capture. Separate captures could find each text at a
      // different moment and accept a screen that never existed.
      bool all = true;
      for (std::string_view t : texts) all = all && screen_.find(t) != std::string::npos;
      for (std::string_view t : absent) all = all && screen_.find(t) == std::string::npos;
      if (all) return true;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  const std::string& Screen() const { return screen_; }
  // What the terminal was asked to copy, waiting up to `timeout` for it.
  std::string Clipboard(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    test::ProcessResult shown = Tmux({"show-buffer"});
    // show-buffer fails as long as nothing has been copied, so its status tells whether to go on
    // waiting. After the deadline the output of the failed call is returned, and the caller's
    // comparison fails.
    while (shown.status != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      shown = Tmux({"show-buffer"});
    }
    return shown.out;
  }
  // tmux reads the text as a key name where it knows one: "F9" and "Tab" are single keys and not
  // letters typed one by one.
  void Keys(const std::string& keys) { Tmux({"send-keys", keys}); }
  // Ends the session and with it the terminal, as closing a terminal window would.
  void Close() { Tmux({"kill-session"}); }
  // The program's exit status once the shell wrote it.
  std::optional<int> ExitStatus(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      const std::string text = ReadText(status_file_);
      // The shell creates the file before it writes to it. Without the check for the line end, an
      // empty file would be read as status 0 and pass for a clean exit.
      if (text.ends_with("\n")) return std::atoi(text.c_str());
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

 private:
  test::ProcessResult Tmux(std::vector<std::string> args) {
    // The socket option belongs to tmux itself and must come before the command: "send-keys R"
    // becomes "-L", the socket name, "send-keys", "R".
    args.insert(args.begin(), {"-L", socket_});
    test::ProcessOptions options;
    options.args = std::move(args);
    return test::RunProcess("tmux", std::move(options), 20s);
  }
  // A file that does not exist gives an empty string, which the callers take as "not written yet".
  static std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Passed with every tmux call; without it the calls would reach the user's default tmux server.
  std::string socket_;
  std::filesystem::path status_file_;
  std::filesystem::path shell_pid_file_;
  // The last capture made by Shows or ShowsWithout, kept for failure messages; empty before the
  // first one.
  std::string screen_;
};

// Drives the console by its keys alone and checks each effect on the screen, in the clipboard or
// over HTTP. The steps build on each other: the reset needs the session started before it, and the
// log view shows the result of F9.
TEST(AcessoConsole, TerminalShowsTheServerRunsItsCommandsAndShutsDownOnItsKey) {
  ProgramDir dir(ACESSO_EXECUTABLE);
  dir.Write("port.ini", kPortZero);
  TerminalConsole console(dir);
  ASSERT_TRUE(
      console.Shows({"acesso Server", "Active Sessions: 0", "Sent: 0", "F9 Execute", "Q Shutdown"}))
      << console.Screen();
  std::smatch m;
  // A copy of its own, because the match refers into this string, and console.Screen() changes
  // with the next wait.
  const std::string screen = console.Screen();
  ASSERT_TRUE(std::regex_search(screen, m, std::regex(R"(Start URL: http://127\.0\.0\.1:(\d+)/)")))
      << screen;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));

  EXPECT_FALSE(StartSession(port).empty());
  // The session is counted as it starts, its page's bytes once they are written: the console
  // may show the one a turn before the other.
  EXPECT_TRUE(console.ShowsWithout({"Active Sessions: 1"}, {"Sent: 0"})) << console.Screen();

  console.Keys("R");
  // The reset clears the byte count as well as the sessions, so both are back at their starting
  // values.
  EXPECT_TRUE(console.Shows({"Active Sessions: 0", "Sent: 0"})) << console.Screen();

  // The copied address is compared with the port read from the screen, so the two must agree.
  console.Keys("C");
  EXPECT_EQ(console.Clipboard(), "http://127.0.0.1:" + std::to_string(port) + "/");

  console.Keys("F9");  // there is no xdg-open in this PATH: a log line, not a crash
  // Changes to the log view, where the start line with the port and the failed command are both
  // expected.
  console.Keys("Tab");
  EXPECT_TRUE(console.Shows(
      {"HTTP Port: " + std::to_string(port), "Execute: xdg-open: No such file or directory"}))
      << console.Screen();

  // The screen offers "Q"; the small letter has to work as well.
  console.Keys("q");
  EXPECT_EQ(console.ExitStatus(), 0);
  EXPECT_FALSE(test::Listening(port));
}

TEST(AcessoConsole, ClosingTheTerminalShutsDown) {
  ProgramDir dir(ACESSO_EXECUTABLE);
  dir.Write("port.ini", kPortZero);
  // The shell outlives the hang-up so that it can record the program's exit status.
  TerminalConsole console(dir, "trap '' HUP; ");
  ASSERT_TRUE(console.Shows({"acesso Server", "Active Sessions: 0"})) << console.Screen();
  // Neither a key nor a signal is sent to the program by the test itself: it loses its terminal,
  // and status 0 shows that it still shut down in order.
  console.Close();
  EXPECT_EQ(console.ExitStatus(), 0);
}

// The drain started by key must act like the one started by SIGUSR1: not ready for new visits,
// alive while a session is left, and gone after the last.
TEST(AcessoConsole, DrainKeyShowsTheDrainAndEndsWithTheLastSession) {
  ProgramDir dir(ACESSO_EXECUTABLE);
  dir.Write("port.ini", kPortZero);
  TerminalConsole console(dir);
  ASSERT_TRUE(console.Shows({"acesso Server", "D Drain"})) << console.Screen();
  std::smatch m;
  const std::string screen = console.Screen();
  ASSERT_TRUE(std::regex_search(screen, m, std::regex(R"(Start URL: http://127\.0\.0\.1:(\d+)/)")))
      << screen;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  ASSERT_FALSE(StartSession(port).empty());
  // The session has to be counted before the drain starts; with none left the program would end at
  // once and the next checks would find no screen.
  ASSERT_TRUE(console.Shows({"Active Sessions: 1"})) << console.Screen();

  console.Keys("D");
  EXPECT_TRUE(console.Shows({"Draining:", "Active Sessions: 1"})) << console.Screen();
  EXPECT_EQ(Readiness(port), 503);
  // Resetting ends the last session, and that completes the drain: the program exits with 0 though
  // "Q" was not pressed.
  console.Keys("R");
  EXPECT_EQ(console.ExitStatus(), 0);
  EXPECT_FALSE(test::Listening(port));
}
}  // namespace
}  // namespace acesso

namespace acesso {
namespace {

// The secure listener's start: what is asked wrongly is a usage error (2), what cannot be
// used an Application Error (1); a good certificate serves HTTPS beside HTTP, and plain HTTP
// on the secure port gets its 400.
TEST(AcessoHttps, CertificateOptionsAndFilesDecideTheStart) {
  ProgramDir dir(ACESSO_EXECUTABLE);
  dir.Write("port.ini", kPortZero);
  const test::TestCertificate cert = test::MakeTestCertificate(dir.Path());
  const std::filesystem::path open_key = dir.File("open.key");
  std::filesystem::copy_file(cert.key, open_key);
  std::filesystem::permissions(open_key, std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  const std::string c = cert.certificate.string();
  const std::string k = cert.key.string();
  const std::string ssl = std::to_string(test::FreePort());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const Case kCases[] = {
      {"certificate without key", {"--ssl-port", ssl, "--tls-cert", c}, 2, "--tls-cert needs"},
      {"key without certificate", {"--ssl-port", ssl, "--tls-key", k}, 2, "--tls-key needs"},
      {"no secure port", {"--tls-cert", c, "--tls-key", k}, 2, "need a secure port"},
      {"secure port without them", {"--ssl-port", ssl}, 1, "has no certificate"},
      {"missing file",
       {"--ssl-port", ssl, "--tls-cert", c + ".no", "--tls-key", k},
       1,
       "Could not read the TLS certificate"},
      {"key for others",
       {"--ssl-port", ssl, "--tls-cert", c, "--tls-key", open_key.string()},
       1,
       "run: chmod 600 " + open_key.string()},
  };
  for (const Case& t : kCases) {
    SCOPED_TRACE(t.name);
    const test::ProcessResult result = dir.Run(t.args);
    EXPECT_EQ(result.status, t.status) << result.err;
    EXPECT_NE(result.err.find(t.says), std::string::npos) << result.err;
    if (t.status == 1) {
      EXPECT_TRUE(result.err.starts_with("Application Error: ")) << result.err;
    }
  }

  Process server = dir.Start({"--ssl-port", ssl, "--tls-cert", c, "--tls-key", k});
  const std::uint16_t port = server.WaitForPort();
  ASSERT_GT(port, 0) << server.Err();
  ASSERT_TRUE(server.WaitForLine("---------------------")) << server.Out();
  EXPECT_NE(server.Out().find("HTTP Port: " + std::to_string(port) + "\nHTTPS Port: " + ssl),
            std::string::npos)
      << server.Out();
  const auto secure = static_cast<std::uint16_t>(std::stoi(ssl));
  test::TlsOptions tls;
  tls.trust = cert.certificate;
  const HttpResponse home = HttpExchange(secure, tls, HttpGet("/"));
  EXPECT_EQ(home.status, 200) << home.error;
  EXPECT_EQ(home.Header("Strict-Transport-Security"), "max-age=31536000");
  const HttpResponse plain = HttpExchange(secure, HttpGet("/"));
  EXPECT_EQ(plain.status, 400) << plain.error;
  EXPECT_NE(plain.body.find("https://"), std::string::npos);
  EXPECT_EQ(HttpExchange(port, HttpGet("/")).status, 200);  // nsAccept: HTTP still served
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Err();
}

// Whether the Set-Cookie line `line` has the attribute `attribute` (names in any case).
bool CookieHas(std::string_view line, std::string_view attribute) {
  std::size_t at = line.find(';');
  while (at != std::string_view::npos) {
    const std::size_t next = line.find(';', at + 1);
    std::string_view item =
        line.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    item = item.substr(0, item.find('='));
    if (item.size() == attribute.size() &&
        std::equal(item.begin(), item.end(), attribute.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
    at = next;
  }
  return false;
}

// The Set-Cookie line of cookie `name` in `reply`; "" when there is none.
std::string CookieLine(const HttpResponse& reply, std::string_view name) {
  for (const std::string& line : reply.Headers("Set-Cookie")) {
    if (line.starts_with(std::string(name) + "=")) return line;
  }
  return {};
}

// A whole visit with the remembered login, once over the program's own TLS and once in the
// clear on its HTTP port: over TLS every answer carries HSTS and both cookies are Secure, and
// the origin of a post is the https:// one, an http:// page of the same host posting in being
// another site; in the clear none of that.
TEST(AcessoHttps, TheWholeVisitOverTlsHasSecureCookiesHstsAndTheHttpsOrigin) {
  ProgramDir dir(ACESSO_EXECUTABLE);
  dir.Write("port.ini", kPortZero);
  const test::TestCertificate cert = test::MakeTestCertificate(dir.Path());
  const test::ProcessResult added = dir.Run({"user", "add", "maria"}, "segredo-https\n");
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string ssl = std::to_string(test::FreePort());
  Process server = dir.Start(
      {"--ssl-port", ssl, "--tls-cert", cert.certificate.string(), "--tls-key", cert.key.string()});
  const std::uint16_t port = server.WaitForPort();
  ASSERT_GT(port, 0) << server.Err();
  ASSERT_TRUE(server.WaitForLine("HTTPS Port: " + ssl)) << server.Out() << server.Err();
  const auto secure_port = static_cast<std::uint16_t>(std::stoi(ssl));
  test::TlsOptions tls;
  tls.trust = cert.certificate;

  for (const bool over_tls : {true, false}) {
    SCOPED_TRACE(over_tls ? "over TLS" : "in the clear");
    const std::uint16_t to = over_tls ? secure_port : port;
    const std::string host = "127.0.0.1:" + std::to_string(to);
    const std::string scheme = over_tls ? "https://" : "http://";
    const std::string other_scheme = over_tls ? "http://" : "https://";
    auto send = [&](test::HttpRequest request, const std::string& origin) {
      request.headers.insert(request.headers.begin(), {"Host", host});
      if (!origin.empty()) request.headers.push_back({"Origin", origin});
      return over_tls ? HttpExchange(to, tls, request) : HttpExchange(to, request);
    };
    const std::string hsts = over_tls ? "max-age=31536000" : "";

    const HttpResponse start = send(test::StartRequest(), "");
    ASSERT_EQ(start.status, 200) << start.error;
    EXPECT_EQ(start.Header("Strict-Transport-Security"), hsts);
    const std::string id = test::HiddenField(start, "IW_SessionID_");
    ASSERT_FALSE(id.empty()) << start.body;

    // The other scheme's origin is another site: refused before the session is looked at.
    const HttpResponse foreign = send(test::MeasuringPost(id), other_scheme + host);
    EXPECT_EQ(foreign.status, 403) << foreign.error << foreign.body.substr(0, 300);
    const HttpResponse login = send(test::MeasuringPost(id), scheme + host);
    ASSERT_EQ(login.status, 200) << login.error;
    EXPECT_EQ(login.Header("Strict-Transport-Security"), hsts);
    ASSERT_EQ(test::HiddenField(login, "IW_FormClass"), "TfrmLogin") << login.body.substr(0, 300);

    test::HttpRequest entrar = test::EventPost(id, 1, "btnEntrar",
                                               {{"IW_FormName", "frmLogin"},
                                                {"IW_FormClass", "TfrmLogin"},
                                                {"IW_ActionParam", ""},
                                                {"edtUsuario", "maria"},
                                                {"edtSenha", "segredo-https"},
                                                {"ckbLembrarSenha", "on"}});
    const HttpResponse home = send(std::move(entrar), scheme + host);
    ASSERT_EQ(home.status, 200) << home.error;
    EXPECT_EQ(test::HiddenField(home, "IW_FormClass"), "TfrmHome");
    EXPECT_NE(home.body.find("Login efetuado com êxito!"), std::string::npos);
    EXPECT_EQ(home.Header("Strict-Transport-Security"), hsts);
    for (const std::string_view name : {"usr", "pwd"}) {
      SCOPED_TRACE(name);
      const std::string line = CookieLine(home, name);
      ASSERT_FALSE(line.empty()) << home.Headers("Set-Cookie").size() << " Set-Cookie lines";
      EXPECT_EQ(CookieHas(line, "Secure"), over_tls) << line;
    }
  }
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Err();
}

// The program's path to `name` in PATH; nullopt when there is none.
std::optional<std::filesystem::path> InPath(std::string_view name) {
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): read-only here
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A visit through the pages, and what the metrics listener says of it on its own port: the
// session, the two logins by result and their verifications, the requests by status, the
// refusal of a malformed request. The scrape passes promtool's check.
TEST(AcessoMetrics, AScrapeCountsTheVisitAndPassesPromtool) {
  ProgramDir dir(ACESSO_EXECUTABLE);
  dir.Write("port.ini", kPortZero);
  Process server = dir.Start({"--metrics", "127.0.0.1:0"});
  const std::uint16_t port = server.WaitForPort();
  ASSERT_GT(port, 0) << server.Out() << server.Err();
  const std::string kShown = "Usuário \"admin\" criado com a senha: ";
  const std::optional<std::string> shown = server.WaitForLine(kShown);
  ASSERT_TRUE(shown) << server.Out();
  const std::string password =
      shown->substr(kShown.size(), shown->find(' ', kShown.size()) - kShown.size());
  const std::optional<std::string> url = server.WaitForLine("Metrics: http://127.0.0.1:");
  ASSERT_TRUE(url) << server.Out();
  const auto metrics_port = static_cast<std::uint16_t>(std::stoi(url->substr(url->rfind(':') + 1)));
  EXPECT_EQ(*url, "Metrics: http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics");

  const std::string id = StartSession(port);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(HttpExchange(port, test::MeasuringPost(id, 800, 600)).status, 200);
  const auto entrar = [&](int track, const std::string& senha) {
    return HttpExchange(
        port,
        test::EventPost(
            id, track, "btnEntrar",
            {{"IW_FormClass", "TfrmLogin"}, {"edtUsuario", "admin"}, {"edtSenha", senha}}),
        30s);
  };
  const HttpResponse refused = entrar(1, "errada");
  ASSERT_EQ(refused.status, 200) << refused.error;
  ASSERT_EQ(test::HiddenField(refused, "IW_FormClass"), "TfrmLogin");
  const HttpResponse accepted = entrar(2, password);
  ASSERT_EQ(accepted.status, 200) << accepted.error;
  ASSERT_EQ(test::HiddenField(accepted, "IW_FormClass"), "TfrmHome") << accepted.body;
  EXPECT_EQ(HttpExchange(port, "NOT HTTP AT ALL\r\n\r\n").status, 400);
  // The program's own port never serves them.
  const HttpResponse public_side = HttpExchange(port, HttpGet("/metrics"));
  EXPECT_EQ(public_side.status, 500) << public_side.error;
  EXPECT_EQ(public_side.body.find("acesso_"), std::string::npos);

  struct Expected {
    std::string series;
    double value;
  };
  const Expected kExpected[] = {
      {"acesso_sessions_started_total", 1},
      {"acesso_sessions_live", 1},
      {R"(acesso_sessions_ended_total{reason="expired"})", 0},
      {R"(acesso_logins_total{result="refused"})", 1},
      {R"(acesso_logins_total{result="accepted"})", 1},
      {R"(acesso_logins_total{result="throttled"})", 0},
      {"acesso_password_verify_seconds_count", 2},
      {R"(acesso_http_requests_total{status="200"})", 4},
      {R"(acesso_http_requests_total{status="400"})", 1},
      {R"(acesso_http_requests_total{status="500"})", 1},
      {R"(acesso_refusals_total{cause="malformed"})", 1},
      {R"(acesso_refusals_total{cause="cross_site"})", 0},
      {"acesso_request_duration_seconds_count", 6},
      {"acesso_connections_open", 0},
  };
  // A request's record is made once its answer is written, which its client may read first.
  std::string scrape;
  const auto counted = [&] {
    return std::all_of(std::begin(kExpected), std::end(kExpected), [&](const Expected& e) {
      return test::SeriesValue(scrape, e.series) == e.value;
    });
  };
  const auto limit = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const HttpResponse reply = HttpExchange(metrics_port, HttpGet("/metrics"));
    ASSERT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    scrape = reply.body;
    if (counted() || std::chrono::steady_clock::now() > limit) break;
    std::this_thread::sleep_for(20ms);
  }
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(e.series);
    EXPECT_EQ(test::SeriesValue(scrape, e.series), e.value) << scrape;
  }
  for (const char* name : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                           "process_virtual_memory_bytes", "process_resident_memory_bytes",
                           "process_start_time_seconds"}) {
    SCOPED_TRACE(name);
    EXPECT_GE(test::SeriesValue(scrape, name), 0) << scrape;
  }
  EXPECT_EQ(scrape.find(id), std::string::npos);  // no session ID, no user name
  EXPECT_EQ(scrape.find("admin"), std::string::npos);

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Err();
  EXPECT_EQ(server.Err(), "");
  EXPECT_FALSE(test::Listening(metrics_port));

  const std::optional<std::filesystem::path> promtool = InPath("promtool");
  if (!promtool) {
    GTEST_SKIP() << "promtool is not installed (scripts/setup.sh --promtool installs it): the "
                    "counts were checked, the scrape's format was not";
  }
  test::ProcessOptions check;
  check.args = {"check", "metrics"};
  check.input = scrape;
  const test::ProcessResult linted = test::RunProcess(*promtool, check, 60s);
  EXPECT_EQ(linted.status, 0) << linted.out << linted.err;
  EXPECT_EQ(linted.out + linted.err, "");
}

}  // namespace
}  // namespace acesso
