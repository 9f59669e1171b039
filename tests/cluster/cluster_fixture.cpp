/*
 * Runs a real PostgreSQL, acesso instances and HAProxy as child processes and drives them over
 * HTTP as a browser would. Cluster brings them up in order of need, database, instances, proxy,
 * and each constructor returns only once its server is up, or throws with what is known of the
 * failure. The servers the tests talk to are started through DiesWithTheTest. A Visitor sends each
 * request through Exchange, which keeps the answer, cookies and track ID for the next one; a visit
 * has to begin with Start, which obtains the session ID that the later steps post.
 */
#include "tests/cluster/cluster_fixture.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/page_flow.h"
#include "tests/support/test_certificate.h"

namespace acesso::test {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kWelcome = "Login efetuado com êxito!";
constexpr std::string_view kTimeOut = "A time-out has occurred";
// Has to match the program's output byte for byte: with other wording AdminPassword returns "", as
// if the instance had created no admin.
constexpr std::string_view kAdminShown = "Usuário \"admin\" criado com a senha: ";

// Does not report a file that cannot be opened: the result is then "", the same as for an empty
// file.
std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `program args...` run by setpriv, which makes the kernel kill it when the test dies: a
// server that outlived a killed test would hold its port and its files. Under root, `as_user`
// names the user it runs as.
ProcessOptions DiesWithTheTest(ProcessOptions options, const std::filesystem::path& program,
                               std::string_view as_user = {}) {
  // The finished command reads: setpriv --pdeathsig KILL -- program args. The "--" ends setpriv's
  // own options, so that an argument such as "-D" reaches the program.
  std::vector<std::string> args = {"--pdeathsig", "KILL"};
  if (!as_user.empty() && ::geteuid() == 0) {
    // Replaces the supplementary groups too; without --init-groups the server would need some
    // other instruction for root's.
    args.insert(args.end(), {"--reuid", std::string(as_user), "--regid", std::string(as_user),
                             "--init-groups"});
  }
  args.push_back("--");
  args.push_back(program.string());
  args.insert(args.end(), options.args.begin(), options.args.end());
  options.args = std::move(args);
  return options;
}

ProcessOptions WithArgs(std::vector<std::string> args) {
  ProcessOptions options;
  options.args = std::move(args);
  return options;
}

// Directory entries come in no fixed order, so the greatest path wins: with 15 and 16 installed,
// the server under 16 is taken.
std::filesystem::path PostgresBinary() {
  std::filesystem::path best;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql")) {
    const std::filesystem::path candidate = entry.path() / "bin" / "postgres";
    if (std::filesystem::exists(candidate) && (best.empty() || candidate > best)) best = candidate;
  }
  if (best.empty()) throw std::runtime_error("no PostgreSQL server under /usr/lib/postgresql");
  return best;
}

std::uint16_t UrlPort(const std::string& url) {
  std::smatch m;
  if (!std::regex_search(url, m, std::regex(R"(@127\.0\.0\.1:(\d+)/)"))) {
    throw std::runtime_error("no port in the database URL");
  }
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

const std::filesystem::path kSource = ACESSO_SOURCE_DIR;

}  // namespace

ScratchDir::ScratchDir(std::string_view prefix) {
  // mkdtemp writes the chosen name over the six X's, so it needs a string it may change; the
  // directory it makes is open to its owner only.
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // A destructor must not throw, so a failure to remove something is dropped and the rest of the
  // teardown goes on.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Postgres::Postgres() : scratch_("acesso-pg"), data_(scratch_.Path() / "data") {
  // The postgres user must reach the data directory through this one.
  std::filesystem::permissions(
      scratch_.Path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  // The port chosen here lasts for the object's life: the script puts it in the URL, and Start
  // names no port, so the server takes it from the data directory on each start.
  const ProcessResult made =
      RunProcess(kSource / "scripts" / "postgres.sh",
                 WithArgs({"start", data_.string(), std::to_string(FreePort())}), 60s);
  if (made.status != 0) {
    throw std::runtime_error("scripts/postgres.sh start failed: " + made.out + made.err);
  }
  // Trailing line ends are cut off because the URL is passed on as a command-line argument.
  url_ = ReadFile(data_ / "database.url");
  while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
  // The script's server is a daemon of its own; the one that serves the test is its child.
  const ProcessResult stopped =
      RunProcess(kSource / "scripts" / "postgres.sh", WithArgs({"stop", data_.string()}), 60s);
  if (stopped.status != 0) throw std::runtime_error("scripts/postgres.sh stop failed");
  Start();
}

// Stopping comes first, and scratch_, the first member, is destroyed last, so the data directory
// is removed only after its server has gone.
Postgres::~Postgres() { Stop(); }

void Postgres::Start() {
  ProcessOptions options;
  // A log line without prefix, so that the one that says it is up can be waited for.
  options.args = {"-D", data_.string(), "-c", "log_line_prefix=", "-c", "fsync=off"};
  // Under root the server runs as another user, who may not be allowed into the test's working
  // directory; "/" is open to everyone.
  options.working_dir = "/";
  server_.emplace("setpriv", DiesWithTheTest(std::move(options), PostgresBinary(), "postgres"));
  if (!server_->WaitForLine("LOG:  database system is ready to accept connections", 60s,
                            Stream::kErr)) {
    // Copied before the reset, which destroys the process and its captured output. With server_
    // empty again, a later Stop does nothing.
    const std::string err = server_->Err();
    server_.reset();
    throw std::runtime_error("PostgreSQL did not come up: " + err);
  }
  if (!Listening(UrlPort(url_))) throw std::runtime_error("PostgreSQL does not listen");
}

// Does nothing when the server is already stopped, so a test may call it and leave the destructor
// to call it again.
void Postgres::Stop() {
  if (!server_) return;
  // SIGINT makes PostgreSQL break off open sessions; on SIGTERM it would wait for the clients to
  // leave, and the instances keep connections open.
  server_->Signal(SIGINT);  // a fast shutdown
  if (!server_->Wait(30s)) server_->Kill();
  server_.reset();
}

Instance::Instance(std::string name, std::uint16_t port, const std::string& database_url,
                   const std::filesystem::path& key_file)
    : name_(std::move(name)), port_(port), database_url_(database_url), dir_(ACESSO_EXECUTABLE) {
  ProcessOptions options =
      dir_.Options({"--dir", dir_.Path().string(), "--port", std::to_string(port_), "--instance",
                    name_, "--database", database_url_, "--key-file", key_file.string(),
                    "--trusted-proxy", "127.0.0.1"});
  process_ =
      std::make_unique<Process>("setpriv", DiesWithTheTest(std::move(options), dir_.Executable()));
  // Anything but the requested port counts as a failed start, because the proxy's configuration is
  // written with that port.
  if (process_->WaitForPort(60s) != port_) {
    throw std::runtime_error("instance " + name_ + " did not start: " + process_->Out() +
                             process_->Err());
  }
}

std::string Instance::AdminPassword() const {
  const std::string out = process_->Out();
  const std::size_t at = out.find(kAdminShown);
  if (at == std::string::npos) return {};
  const std::size_t from = at + kAdminShown.size();
  // Takes the text up to the next blank or line end: after "senha: abc123\n" it is "abc123". If
  // neither follows, npos - from is still longer than what is left, and substr takes the rest.
  return out.substr(from, out.find_first_of(" \n", from) - from);
}

ProcessResult Instance::Run(std::vector<std::string> args, std::optional<std::string> input) const {
  // Appended after the caller's arguments, so a command such as "user", "add" stays in front. The
  // command shares the instance's directory and database but is a process of its own.
  args.insert(args.end(), {"--dir", dir_.Path().string(), "--database", database_url_});
  return RunProcess(
      "setpriv",
      DiesWithTheTest(dir_.Options(std::move(args), std::move(input)), dir_.Executable()), 60s);
}

Haproxy::Haproxy(const std::vector<std::pair<std::string, std::uint16_t>>& servers, int check_ms)
    : dir_("acesso-haproxy"), port_(FreePort()), tls_port_(FreePort()) {
  const TestCertificate made = MakeTestCertificate(dir_.Path());
  certificate_ = made.certificate;
  // HAProxy takes the chain and the key from one file.
  const std::filesystem::path pem = dir_.Path() / "tls.pem";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // HAProxy reads it; the same holds for the configuration below.
  std::ofstream(pem) << ReadFile(made.certificate) << ReadFile(made.key);
  std::vector<std::string> args = {"--bind",     "127.0.0.1:" + std::to_string(port_),
                                   "--tls-bind", "127.0.0.1:" + std::to_string(tls_port_),
                                   "--tls-cert", pem.string(),
                                   "--check-ms", std::to_string(check_ms)};
  for (const auto& [name, port] : servers) {
    args.push_back(name + "=127.0.0.1:" + std::to_string(port));
  }
  const ProcessResult config =
      RunProcess(kSource / "deploy" / "haproxy-config.sh", WithArgs(std::move(args)), 30s);
  if (config.status != 0) throw std::runtime_error("haproxy-config.sh failed: " + config.err);
  const std::filesystem::path file = dir_.Path() / "haproxy.cfg";
  std::ofstream(file) << config.out;

  ProcessOptions options;
  // With -db HAProxy stays in the foreground, so process_ is the proxy itself and its output can
  // be read.
  options.args = {"-db", "-f", file.string()};
  process_ = std::make_unique<Process>("setpriv", DiesWithTheTest(std::move(options), "haproxy"));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Both front ends have to answer. The loop also ends as soon as the process has exited, so a bad
  // configuration fails at once and not after 30 seconds.
  while (!Listening(port_, 1s) || !Listening(tls_port_, 1s)) {
    if (process_->Wait(0ms) || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("HAProxy did not start: " + process_->Out() + process_->Err());
    }
    std::this_thread::sleep_for(50ms);
  }
}

bool Haproxy::WaitForServer(std::string_view name, std::string_view state, int nth,
                            std::chrono::milliseconds limit) {
  // The comma closes the state, as in "Server acesso/a is DOWN, reason: ...".
  const std::string line = "Server acesso/" + std::string(name) + " is " + std::string(state) + ",";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Counts over the whole output each time, so `nth` runs from HAProxy's start: a server's second
  // failure needs nth = 2, as the first line is still there. The body runs before the clock is
  // checked, so even a zero limit gets one look.
  do {
    const std::string out = process_->Out();
    int seen = 0;
    for (std::size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
      if (at == 0 || out[at - 1] == '\n') ++seen;
    }
    if (seen >= nth) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::vector<ProxyLogLine> Haproxy::Requests() const {
  // The first field is skipped. "x acesso/b 200 ---- +1 a POST /" gives server b, status 200, a
  // normal end, one redispatch, instance a, then method and path. The status may be negative
  // because HAProxy logs -1 when it has none. Other lines, such as server state changes, do not
  // match and are passed over.
  static const std::regex kLine(R"(^\S+ acesso/(\S+) (-?\d+) (\S+) (\+?\d+) (\S+) (\S+) (\S+)$)");
  std::vector<ProxyLogLine> lines;
  std::istringstream out(process_->Out());
  for (std::string l; std::getline(out, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, kLine)) continue;
    // The groups are in the order of ProxyLogLine's fields; the two have to change together.
    lines.push_back({m[1], std::stoi(m[2]), m[3], m[4], m[5], m[6], m[7]});
  }
  return lines;
}

// `count` is a total since HAProxy started, not a number of new lines. When the limit passes it
// returns what there is, so the caller has to check the size.
std::vector<ProxyLogLine> Haproxy::WaitForRequests(std::size_t count,
                                                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<ProxyLogLine> lines = Requests();
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    lines = Requests();
  }
  return lines;
}

std::string Haproxy::Output() const { return process_->Out() + process_->Err(); }

// Members are destroyed in reverse order, the proxy first, then the instances, then the database,
// so no server loses one it depends on while it still runs.
Cluster::Cluster(int check_ms) : dir_("acesso-cluster"), database_(std::make_unique<Postgres>()) {
  const std::filesystem::path key_file = dir_.Path() / "acesso.key";
  std::vector<std::pair<std::string, std::uint16_t>> servers;
  for (const char* name : {"a", "b", "c"}) {
    // The constructor waits for the instance to be up, so "a" has finished its first start before
    // "b" meets the same database and key file.
    auto instance = std::make_unique<Instance>(name, FreePort(), database_->Url(), key_file);
    // An instance that did not create admin gives "", which must not overwrite the password
    // already found.
    if (const std::string shown = instance->AdminPassword(); !shown.empty()) {
      admin_password_ = shown;
    }
    servers.emplace_back(name, instance->Port());
    instances_.emplace(name, std::move(instance));
  }
  proxy_ = std::make_unique<Haproxy>(servers, check_ms);
}

Instance& Cluster::At(std::string_view name) {
  const auto it = instances_.find(name);
  if (it == instances_.end()) throw std::out_of_range("no instance " + std::string(name));
  return *it->second;
}

std::vector<std::string> Cluster::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, instance] : instances_) names.push_back(name);
  return names;
}

Visitor::Visitor(std::uint16_t port, FieldList cookies, VisitorOptions options)
    : port_(port), cookies_(std::move(cookies)), options_(std::move(options)) {}

// The only place that sets id_; the other steps post it and OnPage compares against it. Cookies
// from an earlier visit are kept, as in a browser that comes back.
bool Visitor::Start() {
  if (!Exchange(StartRequest())) return false;
  id_ = HiddenField(last_, "IW_SessionID_");
  return last_.status == 200 && !id_.empty();
}

bool Visitor::Measure() { return Exchange(MeasuringPost(id_)) && OnPage("TfrmLogin"); }

bool Visitor::Entrar(std::string_view usuario, std::optional<std::string> senha, bool lembrar) {
  // Reads the field from the last answer, so it has to come before Exchange replaces that answer,
  // and the login page must be the current one.
  if (!senha) senha = InputValue("edtSenha").value_or("");
  FieldList fields = {
      {"IW_FormClass", "TfrmLogin"}, {"edtUsuario", std::string(usuario)}, {"edtSenha", *senha}};
  // A browser posts a checkbox only when it is ticked, so an unticked one is left out and not sent
  // as "off".
  if (lembrar) fields.emplace_back("ckbLembrarSenha", "on");
  return Exchange(EventPost(id_, track_, "btnEntrar", fields)) && OnPage("TfrmHome") &&
         last_.body.find(kWelcome) != std::string::npos;
}

bool Visitor::Voltar() {
  return Exchange(EventPost(id_, track_, "lnkVoltar", {{"IW_FormClass", "TfrmHome"}})) &&
         OnPage("TfrmLogin");
}

std::optional<std::string> Visitor::InputValue(std::string_view name) const {
  // Expects name before value within one tag: <input type="password" name="edtSenha" value="abc">
  // gives abc. The name goes into the pattern unescaped, so it must not hold characters special to
  // a regex.
  const std::regex pattern("<input [^>]*name=\"" + std::string(name) +
                           "\"[^>]* value=\"([^\"]*)\"");
  std::smatch match;
  if (!std::regex_search(last_.body, match, pattern)) return std::nullopt;
  return match[1].str();
}

bool Visitor::TimedOut() const {
  return last_.status == 500 && last_.body.find(kTimeOut) != std::string::npos;
}

bool Visitor::Exchange(HttpRequest request) {
  request.cookies = cookies_;
  // Host goes with each request, Origin only with posts.
  if (!options_.origin.empty()) {
    request.headers.emplace_back("Host", "127.0.0.1:" + std::to_string(port_));
    if (request.method == "POST") request.headers.emplace_back("Origin", options_.origin);
  }
  request.headers.insert(request.headers.end(), options_.headers.begin(), options_.headers.end());
  last_ = options_.tls ? HttpExchange(port_, *options_.tls, request, limit_)
                       : HttpExchange(port_, request, limit_);
  statuses_.push_back(last_.status);
  for (const std::string& line : last_.Headers("Set-Cookie")) {
    set_cookies_.push_back(line);
    // From "k=v; Path=/" only "k=v" is used; the attributes are not acted on. The whole line stays
    // in set_cookies_ for tests that look at them.
    const std::string pair = line.substr(0, line.find(';'));
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    // The old value goes before the new one is added, so a name is sent once, with its latest
    // value.
    std::erase_if(cookies_, [&](const auto& c) { return c.first == pair.substr(0, eq); });
    cookies_.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
  }
  const std::string track = HiddenField(last_, "IW_TrackID_");
  // A page without a track ID leaves the previous one in place for the next post.
  if (!track.empty()) track_ = std::stoi(track);
  return static_cast<bool>(last_);
}

// The session has to be the visitor's own: the right form under a new session ID means the visit
// was lost and begun afresh.
bool Visitor::OnPage(std::string_view form_class) const {
  return last_.status == 200 && HiddenField(last_, "IW_FormClass") == form_class &&
         HiddenField(last_, "IW_SessionID_") == id_;
}

bool FullVisit(Visitor& visitor, std::string_view usuario, const std::string& senha) {
  // Stops at the first step that fails, so Last() then holds the answer to that step.
  return visitor.Start() && visitor.Measure() && visitor.Entrar(usuario, senha) && visitor.Voltar();
}

}  // namespace acesso::test
