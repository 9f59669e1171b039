/*
 * Formats a time-stamped line and appends it to a file under one lock.
 */
#include "platform/app/error_file.h"

#include <ctime>
#include <fstream>

#include "platform/core/mutex.h"

namespace acesso {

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
  // The time is taken before the lock, so two threads may append in the reverse order of their
  // stamps.
  const std::string line = ErrorFileLine(std::chrono::system_clock::now(), message);
  MutexLock lock(mu);
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << line;
  out.flush();
  // A failed open, write or flush leaves the stream in a failed state, so this one test after the
  // flush covers all three.
  return static_cast<bool>(out);
}

}  // namespace acesso
