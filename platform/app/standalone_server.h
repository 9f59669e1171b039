#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/cache_directory.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/log_queue.h"
#include "platform/forms/program_registry.h"
#include "platform/forms/server_controller_base.h"
#include "platform/http/http_server.h"
#include "platform/http/tls_certificate.h"
#include "platform/metrics/metrics_listener.h"
#include "platform/metrics/process_collector.h"
#include "platform/metrics/server_metrics.h"
#include "platform/session/session_events.h"
#include "platform/session/session_manager.h"

namespace acesso {

// What the command line or the environment sets over port.ini and the stored definition, and
// the program's hooks into the start and the main loop.
struct ServerOverrides {
  std::filesystem::path program_dir;  // port.ini and the error file; empty: the executable's
  std::optional<int> port;
  std::optional<std::vector<std::string>> trusted_proxies;
  // Called once the settings are final, before the sessions and the listener exist: the
  // program takes what it needs of them, and returns the descriptors it holds besides the
  // platform's (its database's, its helper processes' sockets), which are kept out of the
  // open-file limit when the listener's caps are fitted to it. An Error it throws fails the
  // start.
  std::function<std::uint64_t(const TIWServerSettings&)> on_settings;
  std::optional<std::string> bound_ip;  // over the stored BoundIP
  std::optional<int> ssl_port;          // over SSLPort
  // The secure listener's certificate and key (PEM); both or neither.
  std::optional<std::filesystem::path> tls_certificate;
  std::optional<std::filesystem::path> tls_key;
  // How often the certificate files are looked at for a renewal.
  std::chrono::seconds tls_check_every = std::chrono::minutes(1);
  // Called by the console's loop about once a second, on the main thread, for the program's
  // housekeeping (reaping helper processes that ended while idle); may be empty. Must not
  // block or throw.
  std::function<void()> tidy;
  // Gets every answered request's record from both listeners (HttpServerOptions::on_request),
  // for the access log and the metrics; may be empty. Must not block or throw, and must
  // outlive the server.
  RequestObserver on_request;
  // Called by the console's loop on the main thread when SIGUSR2 asks the program to open its
  // log files again (they were renamed for rotation); may be empty. Must not block or throw.
  std::function<void()> reopen_logs;
  // Called on the main thread once the server has shut down (at the end of Application->Run(),
  // or in ShowException()), before the log's last lines are printed: the program ends what fed
  // on the requests, so that what it says last is shown. May be empty; must not throw.
  std::function<void()> on_shutdown;
  // Standard output carries a log of the program's own (an access log on "-"): the console is
  // then plain even on a terminal, so that the terminal UI and those lines never mix.
  bool stdout_taken = false;
  // Told of every session start and end (the metrics); may be null. Must outlive the server.
  SessionEvents* session_events = nullptr;
  // Set: the metrics listener on this "IPv4:PORT" (IsMetricsAddress; port 0: the system
  // chooses), serving `metrics` with the server's load (ServerLoadCollector) and the process
  // collector's metrics, from once the listeners are up until the shutdown begins.
  std::optional<std::string> metrics_address;
  std::vector<std::weak_ptr<prometheus::Collectable>> metrics;
};

// A start refused for the way it was asked (a certificate without a secure port): the
// program shows it as a usage error.
class StartUsageError : public Error {
 public:
  using Error::Error;
};

// The standalone host: the one server controller, the platform's cache directory, the
// session machinery and the HTTP listener, created in this order. Destruction is the
// shutdown: the listener stops and every connection thread is joined, every live session
// ends after its running request, the background threads stop, the cache directory goes.
class TIWStandAloneServer {
 public:
  // Starts everything for the program `executable` from `registry`: its definition checks,
  // the controller from its controller class with port.ini of the program directory, then
  // `overrides`, its code page set to the controller's AnsiCodePage, then the listener on
  // BoundIP (empty: 0.0.0.0) and Port, and with a non-zero SSLPort the secure listener on it
  // (the certificate and key of `overrides`), then the metrics listener when asked, then the
  // start lines on `log`. Throws Error: no main page in the registry, a bad definition, stored
  // or override setting, a secure port without a certificate or a certificate that cannot be
  // used, or a listener that cannot be opened (that one also appended to the error file, named
  // like `executable`, in the program directory); StartUsageError for a certificate without a
  // secure port.
  // What was created is destroyed as at shutdown. `registry`, `log` and `clock` must outlive
  // this object.
  TIWStandAloneServer(ProgramRegistry& registry, const std::filesystem::path& executable,
                      LogQueue& log, Clock& clock, const ServerOverrides& overrides = {});
  ~TIWStandAloneServer();
  TIWStandAloneServer(const TIWStandAloneServer&) = delete;
  TIWStandAloneServer& operator=(const TIWStandAloneServer&) = delete;

  // The settings; Port is the port actually bound.
  const TIWServerSettings& Settings() const { return controller_->Settings(); }
  // What the listener was made with from those settings.
  const HttpServerOptions& HttpOptions() const { return http_->Options(); }
  // "http://127.0.0.1:<port>/" for the bound port; the https:// one of the secure port when
  // there is a secure listener.
  std::string StartURL() const;
  // The secure listener's options; nullptr without one.
  const HttpServerOptions* HttpsOptions() const { return https_ ? &https_->Options() : nullptr; }
  // Ends every live session, each after its running request; the server goes on.
  // Returns how many ended.
  std::size_t ResetSessions();
  // Starts the drain (SessionManager::Drain): no new session, live ones go on.
  void Drain() { sessions_->Drain(); }
  // Live sessions.
  std::size_t SessionCount() const { return sessions_->Count(); }
  // What the metrics read of the server now: its sessions, both listeners' connections and
  // busy handler threads. Thread-safe.
  ServerLoad Load() const;

 private:
  void Start(ProgramRegistry& registry, const std::filesystem::path& executable, LogQueue& log,
             Clock& clock, const ServerOverrides& overrides);
  void Shutdown() noexcept;

  std::unique_ptr<TIWServerControllerBase> controller_;
  std::unique_ptr<CacheDirectory> cache_;
  std::unique_ptr<SessionManager> sessions_;
  std::unique_ptr<TlsCertificates> tls_;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<HttpServer> https_;  // with a non-zero SSLPort
  // With a metrics address: what the listener serves besides the program's, and the listener.
  std::shared_ptr<ServerLoadCollector> load_;
  std::shared_ptr<ProcessCollector> process_;
  std::unique_ptr<MetricsListener> metrics_;
};

}  // namespace acesso
