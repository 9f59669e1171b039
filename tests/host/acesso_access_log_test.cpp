// The access log of the real executable: a visit through the pages, and a rotation.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/page_flow.h"
#include "tests/support/process_runner.h"

namespace acesso {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::HttpExchange;
using test::HttpResponse;
using test::Process;
using test::ProgramDir;

constexpr std::string_view kPortZero = "[PORTS]\nPort=0\n";

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits, bounded, until `done()`; the log is written by a thread of its own, a moment later.
template <class Done>
bool Eventually(Done done) {
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string Member(const json::object& line, std::string_view key) {
  const json::value* value = line.if_contains(key);
  if (value == nullptr) return "-";
  return value->is_string() ? std::string(value->as_string()) : json::serialize(*value);
}

// What a request's line must say, as one comparable text.
std::string Summary(std::string_view method, std::string_view path, int status, std::size_t bytes,
                    std::string_view client, std::string_view instance,
                    std::string_view login = "-", std::string_view user = "-") {
  std::string summary = std::string(method) + " " + std::string(path) + " " +
                        std::to_string(status) + " " + std::to_string(bytes) + " " +
                        std::string(client) + " " + std::string(instance) + " " +
                        std::string(login) + " " + std::string(user);
  return summary;
}

TEST(AcessoAccessLog, AVisitLeavesOneJsonLinePerRequestWithItsLoginsAndNoSecret) {
  ProgramDir dir(ACESSO_EXECUTABLE);
  dir.Write("port.ini", kPortZero);
  const std::string kPassword = "senha-do-log-1";
  const std::string kWrongPassword = "senha-errada-2";
  ASSERT_EQ(dir.Run({"user", "add", "maria"}, kPassword + "\n").status, 0);
  const std::filesystem::path log_file = dir.File("access.log");
  Process server = dir.Start(
      {"--access-log", log_file.string(), "--instance", "web1", "--trusted-proxy", "127.0.0.1"});
  const std::uint16_t port = server.WaitForPort();
  ASSERT_GT(port, 0) << server.Err();

  // What a request's line must say besides what its answer shows.
  struct Expected {
    std::string instance = "web1";
    std::string login = "-";
    std::string user = "-";
    std::string client = "127.0.0.1";
    std::optional<std::string> path = {};  // without the query, decoded
  };
  std::vector<std::string> expected;
  FieldList cookies;
  int track = 0;
  // Sends `request` with the cookies set so far and notes what its line must say.
  auto visit = [&](test::HttpRequest request, const Expected& line = {}) {
    request.cookies = cookies;
    HttpResponse reply = HttpExchange(port, request);
    EXPECT_TRUE(reply) << reply.error;
    for (const std::string& set : reply.Headers("Set-Cookie")) {
      const std::string pair = set.substr(0, set.find(';'));
      const std::string name = pair.substr(0, pair.find('='));
      std::erase_if(cookies, [&](const auto& cookie) { return cookie.first == name; });
      cookies.emplace_back(name, pair.substr(pair.find('=') + 1));
    }
    const std::string next_track = test::HiddenField(reply, "IW_TrackID_");
    if (!next_track.empty()) track = std::stoi(next_track);
    expected.push_back(Summary(request.method, line.path.value_or(request.target), reply.status,
                               reply.body.size(), line.client, line.instance, line.login,
                               line.user));
    return reply;
  };

  const std::string id = test::HiddenField(visit(test::StartRequest()), "IW_SessionID_");
  ASSERT_TRUE(id.starts_with("web1.")) << id;
  visit(test::MeasuringPost(id));
  // A name that is not UTF-8, with a quote and a line break: refused, and logged escaped.
  const HttpResponse refused = visit(test::EventPost(id, track, "btnEntrar",
                                                     {{"IW_FormClass", "TfrmLogin"},
                                                      {"edtUsuario", "jo\xC3\xA3o \"x\"\n\xFF"},
                                                      {"edtSenha", kWrongPassword}}),
                                     {.login = "refused", .user = "jo\xC3\xA3o \"x\"\n\uFFFD"});
  EXPECT_NE(refused.body.find("Usuário ou senha inválidos!"), std::string::npos);
  const HttpResponse home = visit(test::EventPost(id, track, "btnEntrar",
                                                  {{"IW_FormClass", "TfrmLogin"},
                                                   {"edtUsuario", "maria"},
                                                   {"edtSenha", kPassword},
                                                   {"ckbLembrarSenha", "on"}}),
                                  {.login = "accepted", .user = "maria"});
  EXPECT_EQ(test::HiddenField(home, "IW_FormClass"), "TfrmHome");
  ASSERT_GE(cookies.size(), 2u);  // usr and pwd, sent from now on
  const HttpResponse back =
      visit(test::EventPost(id, track, "lnkVoltar", {{"IW_FormClass", "TfrmHome"}}));
  EXPECT_EQ(test::HiddenField(back, "IW_FormClass"), "TfrmLogin");
  // Through the trusted proxy, outside any session, to a path that is not UTF-8, with a query.
  test::HttpRequest odd = test::HttpGet("/%FF%0Ax?senha=" + kPassword, test::kChromeAgent);
  odd.headers.emplace_back("X-Forwarded-For", "203.0.113.9");
  visit(odd, {.instance = "-", .client = "203.0.113.9", .path = "/\uFFFD\nx"});

  // A clean stop writes whatever is still queued.
  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(), 0) << server.Err();
  const std::string text = ReadFile(log_file);
  std::vector<std::string> logged;
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (const std::string& line : Lines(log_file)) {
    SCOPED_TRACE(line);
    json::error_code ec;
    const json::value value = json::parse(line, ec);  // strict about UTF-8
    ASSERT_FALSE(ec) << ec.message();
    const json::object& object = value.as_object();
    EXPECT_TRUE(std::regex_match(Member(object, "time"), time));
    EXPECT_GE(object.at("duration_us").to_number<std::int64_t>(), 0);
    EXPECT_EQ(Member(object, "sent"), "true");
    EXPECT_EQ(Member(object, "tls"), "false");
    EXPECT_EQ(Member(object, "user_agent"), test::kChromeAgent);
    logged.push_back(Summary(
        Member(object, "method"), Member(object, "path"), std::stoi(Member(object, "status")),
        std::stoul(Member(object, "bytes")), Member(object, "client"), Member(object, "instance"),
        Member(object, "login"), Member(object, "user")));
  }
  // Lines go as their answers end, which on several I/O threads need not be the order sent.
  std::sort(logged.begin(), logged.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(logged, expected);

  // No secret anywhere: not the session ID (its name part is the instance), a password or a
  // cookie's value.
  EXPECT_EQ(text.find(id.substr(5)), std::string::npos);
  for (const std::string& secret : {kPassword, kWrongPassword}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  for (const auto& [name, value] : cookies) {
    if (name == "usr") continue;  // the user name, which the Entrar lines carry
    EXPECT_EQ(text.find(value), std::string::npos) << name;
  }
}

std::vector<std::string> Agents(const std::filesystem::path& file) {
  std::vector<std::string> agents;
  for (const std::string& line : Lines(file)) {
    agents.push_back(Member(json::parse(line).as_object(), "user_agent"));
  }
  return agents;
}

TEST(AcessoAccessLog, Sigusr2ReopensThePathAfterARenameAndNoLineIsLost) {
  ProgramDir dir(ACESSO_EXECUTABLE);
  dir.Write("port.ini", kPortZero);
  const std::filesystem::path log_file = dir.File("access.log");
  const std::filesystem::path rotated = dir.File("access.log.1");
  Process server = dir.Start({"--access-log", log_file.string()});
  const std::uint16_t port = server.WaitForPort();
  ASSERT_GT(port, 0) << server.Err();
  std::vector<std::string> sent;
  auto probe = [&](int n) {
    sent.push_back("probe/" + std::to_string(n));
    EXPECT_EQ(HttpExchange(port, test::HttpGet("/iwres/ready", sent.back())).status, 200);
  };

  for (int n = 1; n <= 3; ++n) probe(n);
  ASSERT_TRUE(Eventually([&] { return Lines(log_file).size() == 3; }));
  std::filesystem::rename(log_file, rotated);
  // Until the signal the renamed file is the one open.
  for (int n = 4; n <= 5; ++n) probe(n);
  server.Signal(SIGUSR2);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(log_file); }));
  for (int n = 6; n <= 8; ++n) probe(n);
  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(), 0) << server.Err();

  const std::vector<std::string> before = Agents(rotated);
  const std::vector<std::string> after = Agents(log_file);
  ASSERT_GE(before.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(before.begin(), before.begin() + 3),
            std::vector<std::string>(sent.begin(), sent.begin() + 3));
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(after.end() - 3, after.end()),
            std::vector<std::string>(sent.end() - 3, sent.end()));
  std::vector<std::string> all = before;
  all.insert(all.end(), after.begin(), after.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, sent);  // each once: none lost, none twice
  EXPECT_EQ(server.Out().find("Access log"), std::string::npos) << server.Out();
  EXPECT_EQ(ReadFile(dir.File("acesso.err")), "");

  // Without an access log SIGUSR2 changes nothing either: the server goes on.
  ProgramDir plain_dir(ACESSO_EXECUTABLE);
  plain_dir.Write("port.ini", kPortZero);
  Process plain = plain_dir.Start();
  const std::uint16_t plain_port = plain.WaitForPort();
  ASSERT_GT(plain_port, 0) << plain.Err();
  plain.Signal(SIGUSR2);
  EXPECT_FALSE(plain.Wait(300ms));
  EXPECT_EQ(HttpExchange(plain_port, test::HttpGet("/iwres/ready")).status, 200);
  plain.Signal(SIGTERM);
  EXPECT_EQ(plain.Wait(), 0) << plain.Err();
}

TEST(AcessoAccessLog, DashWritesTheLinesOnStandardOutputBesideTheConsoles) {
  ProgramDir dir(ACESSO_EXECUTABLE);
  dir.Write("port.ini", kPortZero);
  Process server = dir.Start({"--access-log", "-"});
  const std::uint16_t port = server.WaitForPort();
  ASSERT_GT(port, 0) << server.Err();
  EXPECT_EQ(HttpExchange(port, test::HttpGet("/iwres/ready", "probe/dash")).status, 200);
  const std::optional<std::string> line = server.WaitForLine("{");
  ASSERT_TRUE(line) << server.Out();
  EXPECT_EQ(Member(json::parse(*line).as_object(), "user_agent"), "probe/dash");
  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(), 0) << server.Err();
  EXPECT_NE(server.Out().find("HTTP Port: "), std::string::npos);  // the console's lines too
}

TEST(AcessoAccessLog, AFileThatCannotBeOpenedIsSaidOnceAndTheServerGoesOn) {
  ProgramDir dir(ACESSO_EXECUTABLE);
  dir.Write("port.ini", kPortZero);
  const std::string missing = dir.File("no-such-dir").string() + "/access.log";
  Process server = dir.Start({"--access-log", missing});
  const std::uint16_t port = server.WaitForPort();
  ASSERT_GT(port, 0) << server.Err();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(HttpExchange(port, test::HttpGet("/iwres/ready")).status, 200);
  }
  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(), 0) << server.Err();
  const std::string out = server.Out();
  const std::string said = "Access log: cannot open " + missing + ": No such file or directory";
  const std::size_t at = out.find(said);
  EXPECT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(said, at + 1), std::string::npos) << out;  // once, not per line
  // What it says at the stop is shown too.
  EXPECT_NE(out.find("Access log: 2 lines of " + missing + " lost\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace acesso
