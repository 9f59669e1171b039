// Login throttling over real sockets with the program's pages: a client guessing passwords is
// answered ever later without hashing, its answers wait without a thread or a connection place,
// and the user whose name is guessed still gets in from elsewhere.

#include "auth/login_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/password_hasher.h"
#include "platform/text/escape.h"
#include "tests/load/load_fixture.h"

namespace acesso::test {
namespace {

// Hang guard only; no latency is bounded from above.
constexpr auto kHung = std::chrono::milliseconds(120s);
constexpr std::string_view kRefused = "Usuário ou senha inválidos!";
constexpr std::string_view kThrottled = "Muitas tentativas de login. Tente novamente em ";
// Every request comes from 127.0.0.1, a trusted proxy, for the client it forwards for.
constexpr std::string_view kGuesser = "198.51.100.4";
constexpr std::string_view kUser = "192.0.2.20";

bool Refused(const HttpResponse& reply) {
  return reply && HiddenField(reply, "IW_FormClass") == "TfrmLogin" &&
         reply.body.find(JsStringLiteral(kRefused)) != std::string::npos;
}

// Refused without a check: told so, and for how long.
bool Throttled(const HttpResponse& reply) {
  std::string start = JsStringLiteral(kThrottled);
  start.pop_back();  // the closing quote: the seconds follow
  return reply && HiddenField(reply, "IW_FormClass") == "TfrmLogin" &&
         reply.body.find(start) != std::string::npos;
}

bool LoggedIn(const HttpResponse& reply) {
  return reply && reply.body.find(kLoggedIn) != std::string::npos;
}

// A new session on its login page; its ID, or "" when the pages did not come.
std::string LoginPage(std::uint16_t port) {
  std::string id = StartSession(port);
  if (id.empty()) return id;
  const HttpResponse login = HttpExchange(port, MeasuringPost(id), kHung);
  return login && HiddenField(login, "IW_FormClass") == "TfrmLogin" ? id : std::string();
}

// "Entrar" with kLoadUser and `password` on the login page of `id`, for `client`.
HttpRequest EntrarFor(std::string_view id, std::string_view client, std::string_view password) {
  HttpRequest request = EntrarPost(id, kLoadUser, password);
  request.headers.emplace_back("X-Forwarded-For", std::string(client));
  return request;
}

TEST(ThrottledLogin, AGuessingClientIsAnsweredLateWithoutAHashWhileTheUserGetsIn) {
  LoginLimits limits;
  limits.pair_threshold = 3;
  limits.name_threshold = 3;
  limits.first_delay = 300ms;
  limits.max_delay = 1200ms;
  limits.max_name_delay = 300ms;
  InProcessHost host({}, limits, {"127.0.0.1"});
  const PasswordHasher& hasher = host.credentials().Users().Hasher();

  for (int i = 0; i < 3; ++i) {
    const std::string id = LoginPage(host.Port());
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(Refused(HttpExchange(host.Port(), EntrarFor(id, kGuesser, "errada"), kHung)));
  }
  const std::uint64_t hashed = hasher.Runs();
  struct Case {
    std::string_view password;
    std::chrono::milliseconds delay;
  };
  const Case kCases[] = {
      {"errada", 300ms}, {"errada", 600ms}, {kLoadPassword, 1200ms}, {"errada", 1200ms}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.password) + " after " + std::to_string(c.delay.count()) + " ms");
    const std::string id = LoginPage(host.Port());
    ASSERT_FALSE(id.empty());
    const auto sent = WallClock::now();
    const HttpResponse reply =
        HttpExchange(host.Port(), EntrarFor(id, kGuesser, c.password), kHung);
    const auto took = WallClock::now() - sent;
    EXPECT_TRUE(Throttled(reply)) << reply.error << " " << reply.status;
    EXPECT_GE(took, c.delay);
  }
  EXPECT_EQ(hasher.Runs(), hashed) << "a throttled client's attempts are never hashed";

  const std::string id = LoginPage(host.Port());
  ASSERT_FALSE(id.empty());
  const auto sent = WallClock::now();
  const HttpResponse home = HttpExchange(host.Port(), EntrarFor(id, kUser, kLoadPassword), kHung);
  EXPECT_TRUE(LoggedIn(home)) << home.error << " " << home.status;
  EXPECT_GE(WallClock::now() - sent, limits.max_name_delay) << "the guessed name's wait";
  EXPECT_EQ(hasher.Runs(), hashed + 1);

  host.clock().Advance(limits.window + 1s);
  const std::string later = LoginPage(host.Port());
  ASSERT_FALSE(later.empty());
  const HttpResponse back =
      HttpExchange(host.Port(), EntrarFor(later, kGuesser, kLoadPassword), kHung);
  EXPECT_TRUE(LoggedIn(back)) << "the window has slid: " << back.error << " " << back.status;
}

TEST(ThrottledLogin, AnswersWaitingOutTheirDelayHoldNoConnectionThread) {
  constexpr std::size_t kWaiting = 10;
  LoginLimits limits;
  limits.pair_threshold = 1;
  limits.first_delay = std::chrono::hours(1);  // only the host's stop ends these answers
  limits.max_delay = limits.first_delay;
  InProcessHost host(
      [](HttpServerOptions& options, const TIWServerSettings&) { options.max_connections = 2; },
      limits, {"127.0.0.1"});
  std::vector<std::string> ids;
  for (std::size_t i = 0; i <= kWaiting; ++i) {
    ids.push_back(LoginPage(host.Port()));
    ASSERT_FALSE(ids.back().empty());
  }
  EXPECT_TRUE(Refused(HttpExchange(host.Port(), EntrarFor(ids[0], kGuesser, "errada"), kHung)));

  std::vector<HttpConnection> waiting;
  for (std::size_t i = 1; i <= kWaiting; ++i) {
    HttpConnection& client = waiting.emplace_back(host.Port(), kHung);
    ASSERT_TRUE(client.Connected()) << client.Error();
    ASSERT_TRUE(client.Send(EntrarFor(ids[i], kGuesser, kLoadPassword).Wire(), kHung));
    // One at a time: with two connection places, the third would wait in the backlog for
    // good if the waiting answers held theirs.
    const auto deadline = WallClock::now() + kHung;
    while (host.http().WaitingAnswers() < i && WallClock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(host.http().WaitingAnswers(), i);
  }
  // The last connection counts itself out just after its answer starts waiting.
  const auto deadline = WallClock::now() + kHung;
  while (host.http().ActiveConnections() > 0 && WallClock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(host.http().ActiveConnections(), 0u);
  EXPECT_FALSE(LoginPage(host.Port()).empty()) << "a fresh visit is served meanwhile";
  for (HttpConnection& client : waiting) EXPECT_FALSE(client.Readable(0ms));
}

// Guesses posted all at once: each holds its place in the counts from its admission, so no
// more than the threshold are checked however many arrive together; the others are told to
// wait, never that the password is wrong.
TEST(ThrottledLogin, GuessesSentAtOnceGetNoMoreChecksThanTheThreshold) {
  constexpr int kGuesses = 40;
  LoginLimits limits;
  limits.first_delay = 10ms;
  limits.max_delay = 40ms;
  InProcessHost host({}, limits, {"127.0.0.1"});
  const PasswordHasher& hasher = host.credentials().Users().Hasher();
  std::vector<std::string> ids;
  for (int i = 0; i < kGuesses; ++i) {
    ids.push_back(LoginPage(host.Port()));
    ASSERT_FALSE(ids.back().empty());
  }
  const std::uint64_t hashed = hasher.Runs();
  std::vector<HttpConnection> guesses;
  for (int i = 0; i < kGuesses; ++i) {
    HttpConnection& client = guesses.emplace_back(host.Port(), kHung);
    ASSERT_TRUE(client.Connected()) << client.Error();
  }
  // Every request is on its socket before the first answer can come back.
  for (int i = 0; i < kGuesses; ++i) {
    ASSERT_TRUE(guesses[static_cast<std::size_t>(i)].Send(
        EntrarFor(ids[static_cast<std::size_t>(i)], kGuesser, "errada-" + std::to_string(i)).Wire(),
        kHung));
  }
  int checked = 0;
  int throttled = 0;
  for (HttpConnection& client : guesses) {
    const HttpResponse reply = client.ReadResponse(kHung);
    if (Refused(reply)) ++checked;
    if (Throttled(reply)) ++throttled;
  }
  EXPECT_EQ(checked, static_cast<int>(limits.pair_threshold));
  EXPECT_EQ(throttled, kGuesses - checked) << "every other answer says to wait";
  EXPECT_EQ(hasher.Runs() - hashed, limits.pair_threshold);
}

// An office behind one address: six colleagues who each mistype their password once do not
// stop a seventh from logging in, and a mistyped password is answered as wrong, not throttled.
TEST(ThrottledLogin, ColleaguesFailingFromOneAddressDoNotLockOutTheNext) {
  InProcessHost host({}, LoginLimits(), {"127.0.0.1"});
  for (int i = 0; i < 6; ++i) {
    const std::string id = LoginPage(host.Port());
    ASSERT_FALSE(id.empty());
    HttpRequest entrar = EntrarPost(id, "colega" + std::to_string(i), "errada");
    entrar.headers.emplace_back("X-Forwarded-For", std::string(kGuesser));
    EXPECT_TRUE(Refused(HttpExchange(host.Port(), entrar, kHung)));
  }
  const std::string id = LoginPage(host.Port());
  ASSERT_FALSE(id.empty());
  const HttpResponse home =
      HttpExchange(host.Port(), EntrarFor(id, kGuesser, kLoadPassword), kHung);
  EXPECT_TRUE(LoggedIn(home)) << home.error << " " << home.status;
  EXPECT_EQ(host.http().WaitingAnswers(), 0u) << "answered at once, not held";
}

}  // namespace
}  // namespace acesso::test
