// acesso: the main program. `acesso user ...` manages the users; anything else starts the
// server with its console.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "auth/credentials.h"
#include "auth/user_commands.h"
#include "host/ServerController.h"
#include "host/command_line.h"
#include "host/program_metrics.h"
#include "platform/app/access_log.h"
#include "platform/app/application.h"
#include "platform/app/program_info.h"
#include "platform/app/server_console.h"
#include "platform/app/standalone_server.h"
#include "platform/core/log_queue.h"

#ifndef ACESSO_VERSION
#error "ACESSO_VERSION is set by the build"
#endif

namespace acesso {
namespace {

constexpr int kUsageStatus = 2;

// The credential store of the login page. On the very first start it also creates the user
// "admin" and shows its random password once, in the console's log only.
std::unique_ptr<StoredCredentials> OpenProgramCredentials(const std::filesystem::path& program_dir,
                                                          const CredentialPlaces& places,
                                                          const TIWServerSettings& settings) {
  StoredCredentials::Options options;
  options.throttle = ThrottleLimits(settings);
  options.warn = [](const std::string& message) { Application->Log().Log(message); };
  std::unique_ptr<StoredCredentials> credentials = OpenCredentials(program_dir, places, options);
  credentials->Users().SetLog(&Application->Log());
  if (const auto password = CreateFirstUser(credentials->Users())) {
    Application->Log().Log("Usuário \"admin\" criado com a senha: " + *password +
                           " (anote-a: ela não será mostrada de novo)");
  }
  return credentials;
}

// Owns the credential store that the registry lends to the login page, and takes it back from
// the registry on every way out, after the sessions that use it have ended.
class ProgramCredentials {
 public:
  ProgramCredentials() = default;
  ~ProgramCredentials() { Application->Registry().SetPart<CredentialStore>(nullptr); }
  ProgramCredentials(const ProgramCredentials&) = delete;
  ProgramCredentials& operator=(const ProgramCredentials&) = delete;

  // `metrics`, when not null, times every password verification; it must outlive this object.
  void Open(const std::filesystem::path& program_dir, const CredentialPlaces& places,
            const TIWServerSettings& settings, ProgramMetrics* metrics) {
    store_ = OpenProgramCredentials(program_dir, places, settings);
    if (metrics != nullptr) {
      store_->Users().Hasher().SetVerifyTimer(
          [metrics](std::chrono::nanoseconds took) { metrics->PasswordVerified(took); });
    }
    Application->Registry().SetPart<CredentialStore>(store_.get());
  }
  // What the store holds open at most (database, hash workers' sockets), which the server
  // keeps out of the open-file limit.
  std::size_t Descriptors() const { return store_->Users().MaxDescriptors(); }
  // Reaps the hash workers that ended while idle; the console's loop calls it.
  void Tidy() {
    if (store_) store_->Tidy();
  }

 private:
  std::unique_ptr<StoredCredentials> store_;
};

// What consumes the answered requests' records, each one only when the options turn it on: the
// one observer of the listeners calls every consumer there is, on the I/O threads. Outlives the
// server, and Stop() ends the consumers once it has shut down.
class RequestConsumers {
 public:
  // `metrics` (null: none) must outlive this object.
  RequestConsumers(const ProgramOptions& options, ProgramMetrics* metrics)
      : options_(options), metrics_(metrics) {}
  RequestConsumers(const RequestConsumers&) = delete;
  RequestConsumers& operator=(const RequestConsumers&) = delete;

  // Whether any consumer is on: without one the listeners make no records.
  bool Any() const { return options_.access_log.has_value() || metrics_ != nullptr; }
  // After Application->Initialize(), which sets the locale while no other thread runs.
  void Start() {
    if (options_.access_log) {
      access_log_ = std::make_unique<AccessLog>(
          *options_.access_log, [](std::string line) { Application->Log().Log(std::move(line)); });
    }
  }
  void Observe(const RequestRecord& record) const noexcept {
    if (metrics_ != nullptr) metrics_->Observe(record);
    if (access_log_) access_log_->Add(record);
  }
  void ReopenLogs() const noexcept {
    if (access_log_) access_log_->Reopen();
  }
  // Writes what they still hold; the listeners must have stopped.
  void Stop() { access_log_.reset(); }

 private:
  const ProgramOptions& options_;
  ProgramMetrics* const metrics_;
  std::unique_ptr<AccessLog> access_log_;
};

std::filesystem::path ChosenDirectory(const ProgramOptions& options) {
  return options.dir ? *options.dir : ProgramDirectory();
}

int RunServer(const ProgramOptions& options) {
  // All three outlive a failed start's shutdown in ShowException; the consumers, which the
  // listeners call, and the metrics they count into outlive the listeners.
  const std::unique_ptr<ProgramMetrics> metrics =
      options.metrics ? std::make_unique<ProgramMetrics>() : nullptr;
  ProgramCredentials credentials;
  RequestConsumers consumers(options, metrics.get());
  try {
    const std::filesystem::path program_dir = ChosenDirectory(options);
    if (!options.instance.empty()) {
      Application->Registry().SetSessionIdSource(
          ProgramRegistry::RandomSessionIds(options.instance));
    }
    ServerOverrides overrides;
    overrides.program_dir = program_dir;
    overrides.port = options.port;
    overrides.trusted_proxies = options.trusted_proxies;
    if (metrics) {
      overrides.metrics_address = options.metrics;
      overrides.metrics = metrics->Collectables();
      overrides.session_events = &metrics->Sessions();
    }
    // Opened once the settings are known, before any request can come.
    overrides.on_settings = [&](const TIWServerSettings& settings) -> std::uint64_t {
      credentials.Open(program_dir, options.places, settings, metrics.get());
      return credentials.Descriptors();
    };
    overrides.bound_ip = options.bind;
    overrides.ssl_port = options.ssl_port;
    overrides.tls_certificate = options.tls_cert;
    overrides.tls_key = options.tls_key;
    overrides.tidy = [&] { credentials.Tidy(); };
    if (consumers.Any()) {
      overrides.on_request = [&consumers](RequestRecord&& record) { consumers.Observe(record); };
    }
    overrides.reopen_logs = [&consumers] { consumers.ReopenLogs(); };
    overrides.on_shutdown = [&consumers] { consumers.Stop(); };
    overrides.stdout_taken = options.access_log == "-";
    Application->SetServerOverrides(std::move(overrides));

    Application->Initialize();
    consumers.Start();
    Application->CreateForm(FormIWMain);
    Application->Run();
  } catch (const StartUsageError& e) {
    Application->ShowException(e);
    std::cerr << "acesso: " << e.what() << "\n" << ProgramUsage();
    return kUsageStatus;
  } catch (const std::exception& e) {
    return Application->ShowException(e);
  }
  return 0;
}

int RunUser(const ProgramOptions& options) {
  try {
    return RunUserCommand(options.user_args, std::cin, std::cout, std::cerr,
                          ChosenDirectory(options), isatty(STDIN_FILENO) == 1, options.places);
  } catch (const std::exception& e) {
    std::cerr << "Erro: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace
}  // namespace acesso

// The last boundary: what RunServer and RunUser leave uncaught (memory running out) exits 1.
int main(int argc, char** argv) try {
  using acesso::ProgramOptions;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto parsed = acesso::ParseProgramOptions(args, acesso::ProcessEnvironment);
  if (const auto* error = std::get_if<acesso::UsageError>(&parsed)) {
    std::cerr << "acesso: " << error->reason << "\n" << acesso::ProgramUsage();
    return acesso::kUsageStatus;
  }
  const ProgramOptions& options = std::get<ProgramOptions>(parsed);
  // Others on this machine may read the command line: the password leaves it at once.
  const bool password_hidden =
      acesso::HideDatabasePasswords(argc, argv, options.database_arguments);
  switch (options.mode) {
    case ProgramOptions::Mode::kHelp:
      std::cout << acesso::ProgramUsage();
      return 0;
    case ProgramOptions::Mode::kVersion:
      std::cout << "acesso " << ACESSO_VERSION << "\n";
      return 0;
    case ProgramOptions::Mode::kUser:
      if (password_hidden) std::cerr << acesso::kDatabasePasswordWarning << "\n";
      return acesso::RunUser(options);
    case ProgramOptions::Mode::kServer:
      break;
  }
  if (password_hidden)
    acesso::Application->Log().Log(std::string(acesso::kDatabasePasswordWarning));
  return acesso::RunServer(options);
} catch (const std::exception& e) {
  std::cerr << "Erro: " << e.what() << "\n";
  return 1;
}
