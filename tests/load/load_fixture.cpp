/*
 * Drives and measures a server under load. LoginVisit takes one client through a complete login
 * over HTTP and returns the time it took; Quantile and Millis turn such times into figures, while
 * ProcStatus and LiveHeapBytes read process and heap numbers. InProcessHost runs the server inside
 * the test process, built from the credential store up to the HTTP listener and taken down from
 * the listener inwards, with a thread of its own draining the log.
 */
#include "tests/load/load_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "host/ServerController.h"
#include "pages/untLogin.h"
#include "tests/support/headless_host.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's allocator statistics (GCC ships the function, not its header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace acesso::test {

// The 1 matches the track id that LoginVisit checks on the login page, so this post fits as the
// first event after that page.
HttpRequest EntrarPost(std::string_view id, std::string_view user, std::string_view password) {
  return EventPost(id, 1, "btnEntrar",
                   {{"IW_FormName", "frmLogin"},
                    {"IW_FormClass", "TfrmLogin"},
                    {"IW_ActionParam", ""},
                    {"edtUsuario", std::string(user)},
                    {"edtSenha", std::string(password)}});
}

// The later two exchanges need the session id from the first reply, so the order is fixed. On
// failure the result is empty and failure names the step; on success failure is left untouched.
std::optional<WallClock::duration> LoginVisit(std::uint16_t port, std::string_view user,
                                              std::string_view password, std::string& failure) {
  // Only a hang guard per step: a loaded machine may take long, and speed is the bench's.
  constexpr auto kHung = std::chrono::milliseconds(120s);
  const auto began = WallClock::now();
  auto failed = [&](std::string_view step, const HttpResponse& reply) {
    failure = std::string(step) + ": " + (reply ? std::string() : reply.error + " ") +
              std::to_string(reply.status) + " " + reply.body.substr(0, 200);
    return std::nullopt;
  };
  const HttpResponse measuring = HttpExchange(port, StartRequest(), kHung);
  const std::string id = measuring ? HiddenField(measuring, "IW_SessionID_") : std::string();
  if (id.empty()) return failed("start", measuring);
  const HttpResponse login = HttpExchange(port, MeasuringPost(id), kHung);
  if (!login || HiddenField(login, "IW_FormClass") != "TfrmLogin" ||
      HiddenField(login, "IW_TrackID_") != "1") {
    return failed("measuring post", login);
  }
  const HttpResponse home = HttpExchange(port, EntrarPost(id, user, password), kHung);
  // Status 200 alone is not taken as success; the body must also contain kLoggedIn.
  if (!home || home.status != 200 || home.body.find(kLoggedIn) == std::string::npos) {
    return failed("Entrar", home);
  }
  return WallClock::now() - began;
}

// Takes the nearest rank for q from 0 to 1 and reorders the samples. Ten samples at q 0.5 give
// 4.5, rounded to index 5, the sixth smallest.
WallClock::duration Quantile(std::vector<WallClock::duration>& samples, double q) {
  if (samples.empty()) return {};
  const auto rank =
      static_cast<std::size_t>(std::llround(q * static_cast<double>(samples.size() - 1)));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank),
                   samples.end());
  return samples[rank];
}

double Millis(WallClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

long ProcStatus(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // The colon keeps a field from matching a longer name that begins the same way.
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(prefix)) return std::atol(line.c_str() + prefix.size());
  }
  // Either the field is missing or the status file could not be opened, as when the process has
  // gone.
  return -1;
}

std::size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  // Large blocks that malloc maps directly are counted in hblkhd, not in uordblks.
  return info.uordblks + info.hblkhd;
#endif
}

InProcessHost::InProcessHost(const Tune& tune, const LoginLimits& throttle,
                             std::vector<std::string> trusted_proxies) {
  // Started first, so the log has a reader while the rest is built.
  drain_ = std::jthread([this](const std::stop_token& stop) {
    while (!stop.stop_requested()) log_.Drain(100ms);
  });
  StoredCredentials::Options credential_options;
  credential_options.throttle = throttle;
  credential_options.clock = &clock_;
  credentials_ = OpenCredentials(dir_.path(), {}, credential_options);
  credentials_->Users().Add(kLoadUser, kLoadPassword);
  registry_.SetMainForm<TfrmLogin>();
  registry_.SetControllerClass<TIWServerController>();
  registry_.SetPart<CredentialStore>(credentials_.get());
  controller_ = TIWServerControllerBase::Create(registry_, dir_.path() / "port.ini");
  // Every load client is 127.0.0.1; a flood from it must stay within the budget of one.
  controller_->MutableSettings().MaxSessionsPerAddress = controller_->Settings().MaxSessions;
  controller_->MutableSettings().TrustedProxies = std::move(trusted_proxies);
  sessions_ = std::make_unique<SessionManager>(registry_, *controller_, log_, clock_);
  HttpServerOptions options;
  options.bind_address = "127.0.0.1";
  // Port 0 lets the system pick a free port.
  options.port = 0;
  // Runs after the defaults, so it can replace them, and before the options are moved into the
  // server.
  if (tune) tune(options, controller_->Settings());
  http_ = std::make_unique<HttpServer>(std::move(options),
                                       [this](TWebRequest& request, TWebResponse& response) {
                                         sessions_->Handle(request, response);
                                       });
  http_->Start();
}

InProcessHost::~InProcessHost() {
  // Requests stop before the sessions end. The server's handler uses sessions_, which in turn was
  // built on the controller, so they are freed in that order.
  http_->Stop();
  sessions_->EndAll();
  http_.reset();
  sessions_.reset();
  controller_.reset();
  drain_.request_stop();
  // Comes after the stop request, so that a drain loop woken here finds it and ends.
  log_.Wake();
}

}  // namespace acesso::test
