#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/credentials.h"
#include "platform/core/clock.h"
#include "platform/core/log_queue.h"
#include "platform/forms/program_registry.h"
#include "platform/forms/server_controller_base.h"
#include "platform/http/http_server.h"
#include "platform/session/session_manager.h"
#include "tests/auth/temp_dir.h"
#include "tests/support/http_client.h"
#include "tests/support/page_flow.h"

namespace acesso::test {

using namespace std::chrono_literals;
using WallClock = std::chrono::steady_clock;

inline constexpr std::string_view kLoadUser = "visitante";
inline constexpr std::string_view kLoadPassword = "senha-de-carga-1";
inline constexpr std::string_view kLoggedIn = "Login efetuado com êxito!";

// --- Client side: the tests' HTTP client; every connection is a new one to 127.0.0.1. ---

// "Entrar" on the login page of session `id` (at IW_TrackID_ 1) with `user` and `password`.
HttpRequest EntrarPost(std::string_view id, std::string_view user, std::string_view password);

// One visitor from the first request to the home page: GET "/", the measuring post, then
// "Entrar" with `user` and `password`. Returns the visit's duration, or nullopt with the
// step that did not answer as a browser expects in `failure`.
std::optional<WallClock::duration> LoginVisit(std::uint16_t port, std::string_view user,
                                              std::string_view password, std::string& failure);

// The q-quantile (0..1) of `samples`, which it reorders; zero for none.
WallClock::duration Quantile(std::vector<WallClock::duration>& samples, double q);

double Millis(WallClock::duration d);

// --- Measures of a process. ---

// A field of /proc/<pid>/status in its own unit ("Threads", "VmRSS" in KiB, "VmHWM" in KiB);
// -1 when the process or the field is gone.
long ProcStatus(pid_t pid, std::string_view field);
// Bytes the allocator holds for live allocations of this process (freed memory excluded,
// also what a sanitizer keeps in quarantine).
std::size_t LiveHeapBytes();

// --- Servers under test. ---

// The program's own controller (TIWServerController) and pages (TfrmLogin, TfrmHome) served
// by the session machinery over a listener on 127.0.0.1 port 0, with a ManualClock, a log
// drained as the console drains it, and credentials over a fresh directory that hold
// kLoadUser, throttled by `throttle` on the ManualClock. `tune` may change the listener's
// options, given the program's settings, before it starts; `trusted_proxies` become the
// program's TrustedProxies. The destructor shuts down in the host's order.
class InProcessHost {
 public:
  using Tune = std::function<void(HttpServerOptions& options, const TIWServerSettings& settings)>;
  explicit InProcessHost(const Tune& tune = {}) : InProcessHost(tune, LoginLimits(), {}) {}
  InProcessHost(const Tune& tune, const LoginLimits& throttle,
                std::vector<std::string> trusted_proxies);
  ~InProcessHost();
  InProcessHost(const InProcessHost&) = delete;
  InProcessHost& operator=(const InProcessHost&) = delete;

  std::uint16_t Port() const { return http_->Port(); }
  ManualClock& clock() { return clock_; }
  SessionManager& sessions() { return *sessions_; }
  StoredCredentials& credentials() { return *credentials_; }
  HttpServer& http() { return *http_; }

 private:
  testing::TempDir dir_;
  ManualClock clock_;
  LogQueue log_;
  std::jthread drain_;
  std::unique_ptr<StoredCredentials> credentials_;
  ProgramRegistry registry_;  // the program's page and controller, credentials_
  std::unique_ptr<TIWServerControllerBase> controller_;
  std::unique_ptr<SessionManager> sessions_;
  std::unique_ptr<HttpServer> http_;
};

}  // namespace acesso::test
