#include "tests/load/load_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "host/ServerController.h"
#include "pages/untLogin.h"
#include "tests/support/headless_host.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's allocator statistics (GCC ships the function, not its header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

extern char** environ;

namespace acesso::test {

namespace {

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string FormRequest(std::string_view body) {
  std::string request = "POST /EXEC HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: ";
  request += kChromeAgent;
  request += "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: ";
  request += std::to_string(body.size());
  request += "\r\n\r\n";
  request += body;
  return request;
}

}  // namespace

Connection::Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ =
      fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> Connection::Exchange(std::string_view request,
                                                std::chrono::milliseconds limit) {
  if (!connected_ || !SendAll(fd_, request)) return std::nullopt;
  const auto deadline = WallClock::now() + limit;
  std::string received;
  char chunk[16384];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - WallClock::now());
    pollfd entry{fd_, POLLIN, 0};
    if (left <= 0ms || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return received;  // closed (or reset after the response)
    received.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> Exchange(std::uint16_t port, std::string_view request,
                                    std::chrono::milliseconds limit) {
  return Connection(port).Exchange(request, limit);
}

int StatusOf(std::string_view reply) {
  if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return 0;
  return std::atoi(std::string(reply.substr(9, 3)).c_str());
}

std::string StartRequest() {
  std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: ";
  request += kChromeAgent;
  request += "\r\n\r\n";
  return request;
}

std::string MeasuringPost(std::string_view id) {
  return FormRequest("IW_SessionID_=" + std::string(id) +
                     "&IW_TrackID_=0&IW_width=1024&IW_height=768");
}

std::string EntrarPost(std::string_view id, std::string_view user, std::string_view password) {
  return FormRequest("IW_SessionID_=" + std::string(id) +
                     "&IW_TrackID_=1&IW_FormName=frmLogin&IW_FormClass=TfrmLogin"
                     "&IW_Action=btnEntrar&IW_ActionParam=&edtUsuario=" +
                     std::string(user) + "&edtSenha=" + std::string(password));
}

std::optional<WallClock::duration> LoginVisit(std::uint16_t port, std::string_view user,
                                              std::string_view password, std::string& failure) {
  const auto began = WallClock::now();
  const std::optional<std::string> measuring = Exchange(port, StartRequest());
  const std::string id = measuring ? HiddenField(*measuring, "IW_SessionID_") : std::string();
  if (id.empty()) {
    failure = "start: " + measuring.value_or("no reply").substr(0, 200);
    return std::nullopt;
  }
  const std::optional<std::string> login = Exchange(port, MeasuringPost(id));
  if (!login || HiddenField(*login, "IW_FormClass") != "TfrmLogin" ||
      HiddenField(*login, "IW_TrackID_") != "1") {
    failure = "measuring post: " + login.value_or("no reply").substr(0, 200);
    return std::nullopt;
  }
  const std::optional<std::string> home = Exchange(port, EntrarPost(id, user, password));
  if (!home || StatusOf(*home) != 200 || home->find(kLoggedIn) == std::string::npos) {
    failure = "Entrar: " + home.value_or("no reply").substr(0, 200);
    return std::nullopt;
  }
  return WallClock::now() - began;
}

WallClock::duration Quantile(std::vector<WallClock::duration>& samples, double q) {
  if (samples.empty()) return {};
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank),
                   samples.end());
  return samples[rank];
}

double Millis(WallClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

long ProcStatus(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(prefix)) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

std::size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

ProgramProcess::ProgramProcess(const std::filesystem::path& executable) {
  const std::filesystem::path program = dir_.path() / "acesso";
  std::filesystem::copy_file(executable, program);
  std::ofstream(dir_.path() / "port.ini") << "[PORTS]\nPort=0\n";
  OpenCredentials(dir_.path())->Users().Add(kLoadUser, kLoadPassword);
  std::filesystem::create_directories(dir_.path() / "tmp");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string out = (dir_.path() / "stdout").string();
  const std::string err = (dir_.path() / "stderr").string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string exe = program.string();
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  std::vector<std::string> env_text = {"TMPDIR=" + (dir_.path() / "tmp").string()};
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("TMPDIR=")) env_text.emplace_back(*e);
  }
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

ProgramProcess::~ProgramProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::uint16_t ProgramProcess::WaitForPort(std::chrono::milliseconds limit) {
  constexpr std::string_view kLine = "HTTP Port: ";
  const auto deadline = WallClock::now() + limit;
  do {
    const std::string out = Output();
    const std::size_t at = out.find(kLine);
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      return static_cast<std::uint16_t>(std::atoi(out.c_str() + at + kLine.size()));
    }
    if (Wait(0ms)) return 0;
    std::this_thread::sleep_for(20ms);
  } while (WallClock::now() < deadline);
  return 0;
}

void ProgramProcess::Signal(int signo) const { ::kill(pid_, signo); }

std::optional<int> ProgramProcess::Wait(std::chrono::milliseconds limit) {
  const auto deadline = WallClock::now() + limit;
  while (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (WallClock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

std::string ProgramProcess::Output() const { return ReadAll(dir_.path() / "stdout"); }
std::string ProgramProcess::Errors() const { return ReadAll(dir_.path() / "stderr"); }

InProcessHost::InProcessHost() {
  drain_ = std::jthread([this](const std::stop_token& stop) {
    while (!stop.stop_requested()) log_.Drain(100ms);
  });
  credentials_ = OpenCredentials(dir_.path());
  credentials_->Users().Add(kLoadUser, kLoadPassword);
  registry_.SetMainForm<TfrmLogin>();
  registry_.SetControllerClass<TIWServerController>();
  registry_.SetCredentials(credentials_.get());
  controller_ = TIWServerControllerBase::Create(registry_, dir_.path() / "port.ini");
  sessions_ = std::make_unique<SessionManager>(registry_, *controller_, log_, clock_);
  HttpServerOptions options;
  options.bind_address = "127.0.0.1";
  options.port = 0;
  http_ = std::make_unique<HttpServer>(std::move(options),
                                       [this](TWebRequest& request, TWebResponse& response) {
                                         sessions_->Handle(request, response);
                                       });
  http_->Start();
}

InProcessHost::~InProcessHost() {
  http_->Stop();
  sessions_->EndAll();
  http_.reset();
  sessions_.reset();
  controller_.reset();
  drain_.request_stop();
  log_.Wake();
}

}  // namespace acesso::test
