#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/process_runner.h"

namespace acesso::test {

// Several real acesso instances behind the real HAProxy, with one real PostgreSQL, all on
// loopback ports that were free. Every process is a child of the test started through the
// process runner, from the test's main thread, and dies with the test even when the test
// itself is killed (the parent-death signal, set by setpriv).

// A directory of the test's own under the system's temporary directory, removed with its
// contents.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A throw-away PostgreSQL: scripts/postgres.sh makes the cluster, its role and database and
// the URL, then the server runs as a child of the test (as the postgres system user under
// root) so that it cannot outlive it. Throws std::runtime_error when it does not come up.
class Postgres {
 public:
  Postgres();
  ~Postgres();
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  // postgresql://acesso:<password>@127.0.0.1:<port>/acesso, the same across Stop and Start.
  const std::string& Url() const { return url_; }
  // A fast shutdown, waited for.
  void Stop();
  // The server again on the same directory and port, once it accepts connections.
  void Start();

 private:
  ScratchDir scratch_;
  std::filesystem::path data_;
  std::string url_;
  std::optional<Process> server_;
};

// One instance: the built program in a ProgramDir of its own, started with --dir there,
// --instance `name`, --port `port`, the shared database and key file, HAProxy's address as
// trusted proxy. The constructor waits for its "HTTP Port: " line and throws without it.
class Instance {
 public:
  Instance(std::string name, std::uint16_t port, const std::string& database_url,
           const std::filesystem::path& key_file);
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  const std::string& Name() const { return name_; }
  std::uint16_t Port() const { return port_; }
  Process& Proc() { return *process_; }
  // The admin password this instance logged when it created admin; "" otherwise.
  std::string AdminPassword() const;
  // Runs `acesso args...` beside it (e.g. "user", "add"), with `input` on standard input.
  ProcessResult Run(std::vector<std::string> args, std::optional<std::string> input = {}) const;

 private:
  std::string name_;
  std::uint16_t port_;
  std::string database_url_;
  ProgramDir dir_;
  std::unique_ptr<Process> process_;
};

// One line of HAProxy's request log (the log-format of deploy/haproxy-config.sh).
struct ProxyLogLine {
  std::string server;       // the instance that answered; "<NOSRV>" for none
  int status = 0;           // what the visitor got
  std::string termination;  // "----" for a normal end
  std::string retries;      // "0", or "+1" when redispatched after a failed try
  std::string instance;     // what the posted session ID names; "-" for none
  std::string method, path;
};

// HAProxy with the configuration deploy/haproxy-config.sh writes for `servers` (name, port),
// listening on 127.0.0.1 at a free port for HTTP and another for HTTPS (a test certificate of
// its own), health checks every `check_ms`.
class Haproxy {
 public:
  Haproxy(const std::vector<std::pair<std::string, std::uint16_t>>& servers, int check_ms);
  Haproxy(const Haproxy&) = delete;
  Haproxy& operator=(const Haproxy&) = delete;

  std::uint16_t Port() const { return port_; }
  std::uint16_t TlsPort() const { return tls_port_; }
  // The HTTPS front end's certificate (PEM), for a client to trust.
  const std::filesystem::path& Certificate() const { return certificate_; }
  // Waits until HAProxy has logged that server `name` is `state` ("DOWN", "UP") for the
  // `nth` time; false when that does not come within `limit`.
  bool WaitForServer(std::string_view name, std::string_view state, int nth = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The request lines logged so far.
  std::vector<ProxyLogLine> Requests() const;
  // Waits until at least `count` request lines are logged (HAProxy logs a request once its
  // answer is sent, so a line may come just after the visitor has read the answer).
  std::vector<ProxyLogLine> WaitForRequests(
      std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string Output() const;

 private:
  ScratchDir dir_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::filesystem::path certificate_;
  std::unique_ptr<Process> process_;
};

// The whole: PostgreSQL, instances "a", "b", "c" started one after the other (the first
// creates admin and the shared key file), HAProxy in front.
class Cluster {
 public:
  explicit Cluster(int check_ms = 200);

  Postgres& Database() { return *database_; }
  Instance& At(std::string_view name);
  std::vector<std::string> Names() const;
  Haproxy& Proxy() { return *proxy_; }
  std::uint16_t Port() const { return proxy_->Port(); }
  std::uint16_t TlsPort() const { return proxy_->TlsPort(); }
  // The password that one of the instances logged when it created admin.
  const std::string& AdminPassword() const { return admin_password_; }

 private:
  ScratchDir dir_;
  std::unique_ptr<Postgres> database_;
  std::map<std::string, std::unique_ptr<Instance>, std::less<>> instances_;
  std::unique_ptr<Haproxy> proxy_;
  std::string admin_password_;
};

// How a Visitor reaches the server.
struct VisitorOptions {
  std::optional<TlsOptions> tls;  // HTTPS; none: HTTP
  // As a browser on a page of this origin: every post says "Origin: <origin>", every request
  // "Host: 127.0.0.1:<port>". Empty: neither (a client that is no browser).
  std::string origin;
  FieldList headers;  // sent with every request
};

// A visitor with a browser's manners over the tests' HTTP client: it posts back its page's
// session fields and keeps the cookies it was given.
class Visitor {
 public:
  explicit Visitor(std::uint16_t port, FieldList cookies = {}, VisitorOptions options = {});

  // GET "/": a new visit; true when the measuring page came with a session ID.
  bool Start();
  // The measuring post; true when the login page came.
  bool Measure();
  // "Entrar" with `usuario` and `senha` (nullopt: the field as the page filled it), "Lembrar"
  // ticked or not; true when the home page came.
  bool Entrar(std::string_view usuario, std::optional<std::string> senha, bool lembrar = false);
  // "Voltar" on the home page; true when the login page came.
  bool Voltar();

  const std::string& Id() const { return id_; }
  // The instance the session ID names (its part before the first ".").
  std::string Instance() const { return id_.substr(0, id_.find('.')); }
  const HttpResponse& Last() const { return last_; }
  const FieldList& Cookies() const { return cookies_; }
  // Every Set-Cookie the visit was sent, as written, in order.
  const std::vector<std::string>& SetCookies() const { return set_cookies_; }
  // The value of the page's input `name`; nullopt when the page has none.
  std::optional<std::string> InputValue(std::string_view name) const;
  // Every status the visit was answered with, in order.
  const std::vector<int>& Statuses() const { return statuses_; }
  // True when the last answer is acesso's time-out page.
  bool TimedOut() const;
  // How long each later exchange may take (30 s unless set): a throttled login is answered
  // after its delay.
  void AnswerLimit(std::chrono::milliseconds limit) { limit_ = limit; }

 private:
  bool Exchange(HttpRequest request);
  bool OnPage(std::string_view form_class) const;

  std::uint16_t port_;
  FieldList cookies_;
  VisitorOptions options_;
  std::vector<std::string> set_cookies_;
  std::string id_;
  int track_ = 0;
  HttpResponse last_;
  std::vector<int> statuses_;
  std::chrono::milliseconds limit_{30'000};
};

// A full visit (start, measuring post, "Entrar" as `usuario`, "Voltar"); true when every
// step came as it should.
bool FullVisit(Visitor& visitor, std::string_view usuario, const std::string& senha);

}  // namespace acesso::test
