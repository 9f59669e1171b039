/*
 * Builds the running web server out of its settings and takes it down again. Start creates the
 * controller, lays the command line's overrides over its settings, loads the certificate if there
 * is a secure port, then creates the cache, the sessions and the listeners, each after the parts
 * it uses. Requests go from a listener to the session manager, except that the plain listener may
 * answer with a redirect to the secure one. Shutdown stops the parts in a fixed order and serves
 * both the destructor and a start that failed halfway.
 */
#include "platform/app/standalone_server.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app/error_file.h"
#include "platform/app/program_info.h"
#include "platform/core/error.h"
#include "platform/http/file_limit.h"
#include "platform/text/ascii.h"

namespace acesso {

namespace {

constexpr std::string_view kPortOverrideFile = "port.ini";

// The callbacks and the clock pointer refer to the caller's objects, so `log` and `clock` must
// outlive the listener built from these options.
HttpServerOptions ListenerOptions(const TIWServerSettings& s, LogQueue& log, const Clock& clock) {
  HttpServerOptions options;
  options.bind_address = s.BoundIP.empty() ? "0.0.0.0" : s.BoundIP;
  options.port = static_cast<std::uint16_t>(s.Port);
  options.backlog = s.ListenBacklog;
  options.max_connections = static_cast<std::size_t>(s.MaxConnections);
  options.handler_threads = static_cast<std::size_t>(s.HandlerThreads);
  options.io_threads = static_cast<std::size_t>(s.IoThreads);
  // The setting counts MiB: 64 shifted by 20 bits is 67108864 bytes.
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

// The host a visitor asked for, without its port; "" when Host is missing or not a host name
// or address (nothing of it must reach a Location unchecked).
std::string RequestedHost(const TWebRequest& request) {
  std::string host = request.GetFieldByName("Host");
  if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                             "0123456789.-:[]") != std::string::npos) {
    return {};
  }
  // An IPv6 address keeps its brackets, since its own colons are not the port's: "[::1]:8888"
  // gives "[::1]". Without the closing bracket the host counts as missing.
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    return close == std::string::npos ? std::string() : host.substr(0, close + 1);
  }
  // "localhost:8888" gives "localhost"; with no colon the whole value is returned.
  return host.substr(0, host.find(':'));
}

// `path` (decoded) as it goes into a URL again.
std::string EncodedPath(std::string_view path) {
  std::string out;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    // isalnum needs the unsigned value, as a negative char would be undefined behaviour.
    // Characters that would change the URL's meaning, such as "%", "?" and "#", are not in the
    // list, so "/a b?" becomes "/a%20b%3F".
    if (std::isalnum(byte) != 0 ||
        std::string_view("/-._~!$&'()*+,;=:@").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      AppendHexUpper(out, byte, 2);
    }
  }
  return out.empty() ? "/" : out;
}

// SSLOptions.NonSSLRequest = nsRedirect: every request in the clear is sent to the same place
// on the secure port, 301 for GET and HEAD, 308 (which keeps the method and body) otherwise.
// A request a trusted proxy says came over HTTPS is served.
HttpHandler RedirectingToSecure(HttpHandler serve, int ssl_port, std::vector<std::string> proxies,
                                std::string fallback_host) {
  // The handler owns all it needs by value, because it runs on requests long after the call that
  // made it has returned.
  return [serve = std::move(serve), ssl_port, proxies = std::move(proxies),
          fallback_host = std::move(fallback_host)](TWebRequest& request, TWebResponse& response) {
    if (CameOverHttps(request, proxies)) {
      serve(request, response);
      return;
    }
    std::string host = RequestedHost(request);
    if (host.empty()) host = fallback_host;
    std::string location = "https://" + host;
    if (ssl_port != 443) location += ":" + std::to_string(ssl_port);
    location += EncodedPath(request.PathInfo);
    if (!request.Query.empty()) location += "?" + request.Query;
    const bool safe = request.Method == "GET" || request.Method == "HEAD";
    response.StatusCode = safe ? 301 : 308;
    response.ContentType = "text/plain; charset=UTF-8";
    response.Content = "Use " + location + "\n";
    response.SetCustomHeader("Location", location);
  };
}

}  // namespace

TIWStandAloneServer::TIWStandAloneServer(ProgramRegistry& registry,
                                         const std::filesystem::path& executable, LogQueue& log,
                                         Clock& clock, const ServerOverrides& overrides) {
  // The destructor does not run for an object whose constructor throws, so the parts already
  // started are stopped here, in Shutdown's order.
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
  // Applied after the controller was created with port.ini, so the command line wins: 8888 there
  // and 9000 here gives 9000. An override that is not set leaves the value alone.
  if (overrides.port) settings.Port = *overrides.port;
  if (overrides.bound_ip) settings.BoundIP = *overrides.bound_ip;
  if (overrides.trusted_proxies) settings.TrustedProxies = *overrides.trusted_proxies;
  if (overrides.ssl_port) settings.SSLPort = *overrides.ssl_port;
  const bool certificate_given = overrides.tls_certificate || overrides.tls_key;
  // A certificate without a secure port would go unused, so it is refused rather than ignored.
  if (settings.SSLPort == 0 && certificate_given) {
    throw StartUsageError(
        "--tls-cert and --tls-key need a secure port (--ssl-port, or SSLPort in port.ini)");
  }
  if (settings.SSLPort != 0) {
    if (!overrides.tls_certificate || !overrides.tls_key) {
      throw Error("SSLPort is " + std::to_string(settings.SSLPort) +
                  ", but the secure listener has no certificate: give --tls-cert FILE and "
                  "--tls-key FILE (or ACESSO_TLS_CERT and ACESSO_TLS_KEY)");
    }
    // Read before anything else starts: a certificate that cannot be used fails the start.
    tls_ = std::make_unique<TlsCertificates>(
        TlsFiles{*overrides.tls_certificate, *overrides.tls_key}, clock,
        [&log](std::string_view line) { log.Log(std::string(line)); }, overrides.tls_check_every);
  }
  // Called once the overrides are in and before the cache, sessions and listeners read the
  // settings. The result is the number of descriptors to keep back from the connection caps below.
  const std::uint64_t reserved_descriptors =
      overrides.on_settings ? overrides.on_settings(settings) : 0;
  registry.SetCodePage(settings.AnsiCodePage);  // before any request thread exists
  cache_ = std::make_unique<CacheDirectory>(std::chrono::minutes(settings.CacheExpiry), clock);
  sessions_ = std::make_unique<SessionManager>(registry, *controller_, log, clock,
                                               overrides.session_events);

  HttpServerOptions options = ListenerOptions(settings, log, clock);
  options.on_request = overrides.on_request;
  // Every live connection holds a descriptor, and every delayed answer one more: past the
  // limit, accept would fail instead of the cap holding further clients in the backlog.
  const std::optional<std::uint64_t> file_limit = RaiseOpenFileLimit();
  const DescriptorCaps asked{options.max_connections, options.max_delayed_answers};
  const DescriptorCaps fitted = FitDescriptorCaps(file_limit, asked, reserved_descriptors);
  // Reading *file_limit relies on FitDescriptorCaps leaving the caps as asked when the limit is
  // unknown.
  if (fitted != asked) {
    options.max_connections = fitted.connections;
    options.max_delayed_answers = fitted.delayed_answers;
    log.Log(DescribeDescriptorFit(asked, fitted, *file_limit, reserved_descriptors));
  }
  // Uses sessions_ through `this`, so the session manager has to exist for as long as a listener
  // can run a request; Shutdown keeps to that.
  const HttpHandler serve = [this](TWebRequest& request, TWebResponse& response) {
    sessions_->Handle(request, response);
  };
  // Posts to the queue instead of touching the console, whose view belongs to the main thread.
  const BodySentCallback sent = [&log](std::uint64_t bytes) {
    log.Post(ConsoleEvent{ConsoleEvent::Kind::kBytesSent, {}, bytes});
  };
  // Copied after the caps were fitted and before `options` is moved away, so both listeners start
  // from the same limits and hooks; only the port and the certificate differ.
  HttpServerOptions secure_options = options;
  const bool redirect = tls_ && settings.NonSSLRequest == TNonSSLRequest::nsRedirect;
  // Only the plain listener can get the redirecting handler. The secure one below is given `serve`
  // itself, so a redirected request is answered there and not sent round again.
  http_ = std::make_unique<HttpServer>(
      std::move(options),
      redirect ? RedirectingToSecure(serve, settings.SSLPort, settings.TrustedProxies,
                                     settings.BoundIP.empty() ? "127.0.0.1" : settings.BoundIP)
               : serve,
      sent);
  if (tls_) {
    secure_options.port = static_cast<std::uint16_t>(settings.SSLPort);
    // A plain pointer: tls_ must outlive https_, which is why Shutdown resets https_ first.
    secure_options.tls = tls_.get();
    https_ = std::make_unique<HttpServer>(std::move(secure_options), serve, sent);
  }
  // Only an Error from this block, such as a listener that cannot start, is written to the error
  // file; earlier failures reach the caller without a line there.
  try {
    http_->Start();
    if (https_) https_->Start();
    if (overrides.metrics_address) {
      // The collector reads the sessions and both listeners through `this`, so metrics_ must be
      // gone before they are.
      load_ = std::make_shared<ServerLoadCollector>([this] { return Load(); });
      process_ = std::make_shared<ProcessCollector>();
      // The listener is handed weak pointers, so the members load_ and process_ are what keep
      // these two collectors alive.
      std::vector<std::weak_ptr<prometheus::Collectable>> served = overrides.metrics;
      served.insert(served.end(), {load_, process_});
      metrics_ = std::make_unique<MetricsListener>(*overrides.metrics_address, served);
    }
  } catch (const Error& e) {
    // The directory is the program's and the name the executable's: "/usr/bin/acesso" run with the
    // directory "/srv/a" writes "/srv/a/acesso.err".
    AppendErrorFile(program_dir / ErrorFilePath(executable).filename(), e.what());
    throw;
  }
  // The settings take over the ports the listeners report, so that the lines below and StartURL
  // give the ones in use.
  settings.Port = http_->Port();
  if (https_) settings.SSLPort = https_->Port();

  log.Log("Web Platform Version: " + std::string(TIWServerSettings::Version()));
  log.Log("HTTP Port: " + std::to_string(settings.Port));
  if (https_) log.Log("HTTPS Port: " + std::to_string(settings.SSLPort));
  if (metrics_) log.Log("Metrics: " + metrics_->Url());
  log.Log("---------------------");
}

TIWStandAloneServer::~TIWStandAloneServer() { Shutdown(); }

// May meet a half-built server: when the certificate fails to load, for example, there are no
// sessions and no listeners yet. Hence the null checks, while reset on an empty pointer does
// nothing.
void TIWStandAloneServer::Shutdown() noexcept {
  // The order is the point: no new session (the readiness answer turns 503 for any request
  // still coming), then no new request (a stopped listener runs nothing), then no session,
  // then no scrape (it reads the listeners and the sessions, and the last one counts the
  // sessions the shutdown ended), then no background thread.
  if (sessions_) sessions_->Drain();
  if (https_) https_->Stop();
  if (http_) http_->Stop();
  if (sessions_) sessions_->EndAll();
  metrics_.reset();
  https_.reset();
  http_.reset();
  sessions_.reset();
  cache_.reset();
  tls_.reset();
  // Goes after the sessions, which were given a reference to it.
  controller_.reset();
}

std::string TIWStandAloneServer::StartURL() const {
  // Prefers the secure listener when there is one, so that the operator's link does not depend on
  // a redirect.
  return https_ ? StartUrl(Settings().SSLPort, true) : StartUrl(Settings().Port);
}

std::size_t TIWStandAloneServer::ResetSessions() { return sessions_->ResetSessions(); }

// Needs sessions_ to be set, but either listener may be absent. The figures of both are added up:
// 3 plain and 5 secure connections count as 8.
ServerLoad TIWStandAloneServer::Load() const {
  ServerLoad load;
  load.sessions_live = sessions_->Count();
  for (const HttpServer* server : {http_.get(), https_.get()}) {
    if (server == nullptr) continue;
    load.connections_open += server->ActiveConnections();
    load.handler_threads_busy += server->HandlerThreadsBusy();
  }
  return load;
}

}  // namespace acesso
