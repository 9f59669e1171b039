#include "platform/app/error_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iostream>
#include <system_error>

#include "platform/core/mutex.h"

namespace acesso {
namespace {

// The system's text for `error`.
std::string Reason(int error) { return std::generic_category().message(error); }

// Writes `line` at the end of `file`; the reason it could not, or "" when it could.
std::string Append(const std::filesystem::path& file, std::string_view line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return Reason(errno);
  std::string reason;
  while (!line.empty() && reason.empty()) {
    const ssize_t written = ::write(fd, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      reason = written < 0 ? Reason(errno) : "nothing written";
    } else {
      line.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  // A file system that writes back late (NFS, a quota) may only say so here.
  if (::close(fd) != 0 && reason.empty()) reason = Reason(errno);
  return reason;
}

}  // namespace

std::string ErrorFileLine(std::chrono::system_clock::time_point when, std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line(stamp, n);
  line += ' ';
  line += message;
  line += "\r\n";
  return line;
}

bool AppendErrorFile(const std::filesystem::path& file, std::string_view message) {
  // Function-local, so an append made while other modules initialise finds the lock ready.
  static Mutex mu;
  const std::string line = ErrorFileLine(std::chrono::system_clock::now(), message);
  MutexLock lock(mu);
  const std::string reason = Append(file, line);
  if (reason.empty()) return true;
  std::cerr << "Could not write the error file " << file.string() << ": " << reason << "\n"
            << std::flush;
  return false;
}

}  // namespace acesso
