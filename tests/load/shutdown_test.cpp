// Shutdown of the standalone server with live sessions and a handler still running, in
// process so that the pages left alive can be counted.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/ServerController.h"
#include "pages/untLogin.h"
#include "platform/app/standalone_server.h"
#include "platform/core/mutex.h"
#include "platform/forms/app_form.h"
#include "tests/load/load_fixture.h"
#include "tests/support/headless_host.h"

namespace acesso::test {
namespace {

// The real credential check behind a gate: Check() waits until the test opens it, so a
// login handler is surely running when the shutdown begins.
class GatedCredentials final : public CredentialStore {
 public:
  explicit GatedCredentials(std::unique_ptr<StoredCredentials> real) : real_(std::move(real)) {}

  LoginResult Check(std::string_view user, std::string_view password,
                    std::string_view client_address) override {
    {
      MutexLock lock(mu_);
      ++entered_;
      changed_.notify_all();
      mu_.AwaitFor(changed_, 30s, [&]() REQUIRES(mu_) { return open_; });
    }
    return real_->Check(user, password, client_address);
  }
  std::string SealPassword(std::string_view user, std::string_view password) override {
    return real_->SealPassword(user, password);
  }
  std::optional<std::string> OpenPassword(std::string_view user, std::string_view sealed) override {
    return real_->OpenPassword(user, sealed);
  }
  bool CouldBeSealedPassword(std::string_view sealed) override {
    return real_->CouldBeSealedPassword(sealed);
  }

  bool WaitUntilEntered(std::chrono::milliseconds limit) {
    MutexLock lock(mu_);
    return mu_.AwaitFor(changed_, limit, [&]() REQUIRES(mu_) { return entered_ > 0; });
  }
  void Open() {
    MutexLock lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::unique_ptr<StoredCredentials> real_;
  Mutex mu_;
  std::condition_variable changed_;
  int entered_ GUARDED_BY(mu_) = 0;
  bool open_ GUARDED_BY(mu_) = false;
};

TEST(Shutdown, WithLiveSessionsAndARunningHandlerEndsInTimeAndFreesEveryPage) {
  constexpr int kSessions = 100;
  testing::TempDir dir;
  std::ofstream(dir.path() / "port.ini") << "[PORTS]\nPort=0\n";
  auto stored = OpenCredentials(dir.path());
  stored->Users().Add(kLoadUser, kLoadPassword);
  GatedCredentials gate(std::move(stored));
  ProgramRegistry registry;  // the program's page and controller
  registry.SetMainForm<TfrmLogin>();
  registry.SetControllerClass<TIWServerController>();
  registry.SetPart<CredentialStore>(&gate);

  SteadyClock clock;
  LogQueue log;
  std::jthread drain([&log](const std::stop_token& stop) {
    while (!stop.stop_requested()) log.Drain(100ms);
  });
  const int pages_before = TIWAppForm::LiveCount();
  auto server = std::make_unique<TIWStandAloneServer>(registry, dir.path() / "acesso", log, clock);
  const auto port = static_cast<std::uint16_t>(server->Settings().Port);

  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; ++i) {
    ids.push_back(StartSession(port));
    ASSERT_FALSE(ids.back().empty());
    const HttpResponse login = HttpExchange(port, MeasuringPost(ids.back()));
    ASSERT_TRUE(login) << login.error;
  }
  EXPECT_EQ(TIWAppForm::LiveCount(), pages_before + kSessions);

  std::jthread login(
      [&] { HttpExchange(port, EntrarPost(ids[0], kLoadUser, kLoadPassword), 30s); });
  ASSERT_TRUE(gate.WaitUntilEntered(30s));

  std::future<void> shutdown = std::async(std::launch::async, [&] { server.reset(); });
  // The shutdown waits for the running handler: while the handler cannot finish, neither can
  // the shutdown (a lower bound only).
  EXPECT_EQ(shutdown.wait_for(300ms), std::future_status::timeout);
  const auto opened = WallClock::now();
  gate.Open();
  // Then the stop ends it, not a time-out: it is over long before the listener's own
  // time-outs for a request or its answer (30 s each) could have run out.
  constexpr auto kShortestTimeOut = std::chrono::seconds(10);
  ASSERT_EQ(shutdown.wait_for(kShortestTimeOut), std::future_status::ready);
  const auto took = WallClock::now() - opened;
  std::cout << "shutdown with " << kSessions
            << " sessions, after the running login went on: " << Millis(took) << " ms\n";
  // Every session's login page, and the home page that the running login showed, are freed.
  EXPECT_EQ(TIWAppForm::LiveCount(), pages_before);
  EXPECT_FALSE(Listening(port));
  login.join();
}

}  // namespace
}  // namespace acesso::test
