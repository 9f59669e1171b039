#include "platform/app/standalone_server.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/app/error_file.h"
#include "platform/app/program_info.h"
#include "platform/core/error.h"
#include "platform/http/file_limit.h"

namespace acesso {

namespace {

constexpr std::string_view kPortOverrideFile = "port.ini";

HttpServerOptions ListenerOptions(const TIWServerSettings& s, LogQueue& log, const Clock& clock) {
  HttpServerOptions options;
  options.bind_address = s.BoundIP.empty() ? "0.0.0.0" : s.BoundIP;
  options.port = static_cast<std::uint16_t>(s.Port);
  options.backlog = s.ListenBacklog;
  options.max_connections = static_cast<std::size_t>(s.MaxConnections);
  options.handler_threads = static_cast<std::size_t>(s.HandlerThreads);
  options.io_threads = static_cast<std::size_t>(s.IoThreads);
  options.max_request_memory = static_cast<std::size_t>(s.RequestMemoryBudget) << 20;
  options.max_connections_per_address = static_cast<std::size_t>(s.MaxConnectionsPerAddress);
  options.max_delayed_answers = static_cast<std::size_t>(s.MaxDelayedAnswers);
  options.max_delayed_answers_per_address = static_cast<std::size_t>(s.MaxDelayedAnswersPerAddress);
  options.trusted_proxies = s.TrustedProxies;
  // Rate-limited, so logged whatever Log says, as the session starts refused are.
  options.refusal_log = [&log](std::string_view line) { log.Log(std::string(line)); };
  options.clock = &clock;
  options.max_head_bytes = s.MaxHeaderBytes;
  options.max_body_bytes = s.MaxBodyBytes;
  options.request_timeout = std::chrono::milliseconds(s.RequestTimeoutMs);
  if (s.Log != TLogMode::loNone) {
    options.log = [&log](std::string_view line) { log.Log(std::string(line)); };
  }
  return options;
}

}  // namespace

TIWStandAloneServer::TIWStandAloneServer(ProgramRegistry& registry,
                                         const std::filesystem::path& executable, LogQueue& log,
                                         Clock& clock, const ServerOverrides& overrides) {
  try {
    Start(registry, executable, log, clock, overrides);
  } catch (...) {
    Shutdown();
    throw;
  }
}

void TIWStandAloneServer::Start(ProgramRegistry& registry, const std::filesystem::path& executable,
                                LogQueue& log, Clock& clock, const ServerOverrides& overrides) {
  if (registry.MainFormFactory() == nullptr) {
    throw Error("No main page is registered: a page unit must call SetAsMainForm.");
  }
  registry.RunDefinitionChecks();
  const std::filesystem::path program_dir =
      overrides.program_dir.empty() ? executable.parent_path() : overrides.program_dir;
  controller_ = TIWServerControllerBase::Create(registry, program_dir / kPortOverrideFile);
  TIWServerSettings& settings = controller_->MutableSettings();
  if (overrides.port) settings.Port = *overrides.port;
  if (overrides.bound_ip) settings.BoundIP = *overrides.bound_ip;
  if (overrides.trusted_proxies) settings.TrustedProxies = *overrides.trusted_proxies;
  if (settings.SSLPort != 0) {
    throw Error("SSLPort is " + std::to_string(settings.SSLPort) +
                ", but no secure listener is available; set SSLPort to 0 in port.ini.");
  }
  const std::uint64_t reserved_descriptors =
      overrides.on_settings ? overrides.on_settings(settings) : 0;
  registry.SetCodePage(settings.AnsiCodePage);  // before any request thread exists
  cache_ = std::make_unique<CacheDirectory>(std::chrono::minutes(settings.CacheExpiry), clock);
  sessions_ = std::make_unique<SessionManager>(registry, *controller_, log, clock);

  HttpServerOptions options = ListenerOptions(settings, log, clock);
  // Every live connection holds a descriptor, and every delayed answer one more: past the
  // limit, accept would fail instead of the cap holding further clients in the backlog.
  const std::optional<std::uint64_t> file_limit = RaiseOpenFileLimit();
  const DescriptorCaps asked{options.max_connections, options.max_delayed_answers};
  const DescriptorCaps fitted = FitDescriptorCaps(file_limit, asked, reserved_descriptors);
  if (fitted != asked) {
    options.max_connections = fitted.connections;
    options.max_delayed_answers = fitted.delayed_answers;
    log.Log(DescribeDescriptorFit(asked, fitted, *file_limit, reserved_descriptors));
  }
  http_ = std::make_unique<HttpServer>(
      std::move(options),
      [this](TWebRequest& request, TWebResponse& response) {
        sessions_->Handle(request, response);
      },
      [&log](std::uint64_t bytes) {
        log.Post(ConsoleEvent{ConsoleEvent::Kind::kBytesSent, {}, bytes});
      });
  try {
    http_->Start();
  } catch (const Error& e) {
    AppendErrorFile(program_dir / ErrorFilePath(executable).filename(), e.what());
    throw;
  }
  settings.Port = http_->Port();

  log.Log("Web Platform Version: " + std::string(TIWServerSettings::Version()));
  log.Log("HTTP Port: " + std::to_string(settings.Port));
  log.Log("---------------------");
}

TIWStandAloneServer::~TIWStandAloneServer() { Shutdown(); }

void TIWStandAloneServer::Shutdown() noexcept {
  // The order is the point: no new session (the readiness answer turns 503 for any request
  // still coming), then no new request, then no session, then no background thread.
  if (sessions_) sessions_->Drain();
  if (http_) http_->Stop();
  http_.reset();
  if (sessions_) sessions_->EndAll();
  sessions_.reset();
  cache_.reset();
  controller_.reset();
}

std::string TIWStandAloneServer::StartURL() const { return StartUrl(Settings().Port); }

std::size_t TIWStandAloneServer::ResetSessions() { return sessions_->ResetSessions(); }

}  // namespace acesso
