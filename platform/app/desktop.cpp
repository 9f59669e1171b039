#include "platform/app/desktop.h"

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/core/ids.h"

extern char** environ;

namespace acesso {

namespace {

// Closes a descriptor pair on every path out of Start.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
};

std::string ErrorText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

bool HasEnv(const char* name) {
  // Main thread only, and nothing in the program sets the environment.
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  return value != nullptr && *value != '\0';
}

}  // namespace

Desktop::~Desktop() { Reap(); }

std::optional<std::string> Desktop::Start(const std::vector<std::string>& argv,
                                          std::string_view input) {
  Pipe in;
  if (pipe2(in.fds, O_CLOEXEC) != 0) return argv[0] + ": " + ErrorText(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A helper that outlives us (xclip stays to serve the selection) must not keep the
  // listening socket, or the port would stay taken after we exit.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return argv[0] + ": " + ErrorText(rc);
  children_.push_back(pid);

  close(in.fds[0]);
  in.fds[0] = -1;
  // Inputs here are one short line, far below the pipe's buffer, so this never blocks.
  if (!input.empty() && write(in.fds[1], input.data(), input.size()) < 0) {
    return argv[0] + ": " + ErrorText(errno);
  }
  return std::nullopt;
}

std::optional<std::string> Desktop::OpenUrl(const std::string& url) {
  return Start({"xdg-open", url});
}

bool Desktop::CopyToClipboard(std::string_view text) {
  std::vector<std::vector<std::string>> helpers;
  if (HasEnv("WAYLAND_DISPLAY")) helpers.push_back({"wl-copy"});
  if (HasEnv("DISPLAY")) {
    helpers.push_back({"xclip", "-selection", "clipboard"});
    helpers.push_back({"xsel", "--clipboard", "--input"});
  }
  return std::any_of(helpers.begin(), helpers.end(),
                     [&](const auto& argv) { return !Start(argv, text).has_value(); });
}

void Desktop::Reap() {
  std::erase_if(children_, [](pid_t pid) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

std::string Osc52Copy(std::string_view text) {
  EnsureSodium();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::string encoded(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), bytes, text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);  // the terminating NUL
  return "\033]52;c;" + encoded + "\a";
}

}  // namespace acesso
