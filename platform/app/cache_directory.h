#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

#include "platform/core/clock.h"

namespace acesso {

// The platform's cache directory: a new private directory under the system's temporary
// directory, purged by the "Cache Purge" thread every 15 seconds of the files older than
// `expiry`. The destructor stops the thread, then empties and removes the directory,
// ignoring errors. `clock` paces the thread and must outlive this object.
class CacheDirectory {
 public:
  static constexpr std::chrono::seconds kPurgeInterval{15};

  // Throws Error when the directory cannot be created.
  CacheDirectory(std::chrono::minutes expiry, Clock& clock);
  ~CacheDirectory();
  CacheDirectory(const CacheDirectory&) = delete;
  CacheDirectory& operator=(const CacheDirectory&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // Deletes every file of the directory (sub-directories included) last written more than
  // `expiry` before `now`; returns how many it deleted. Never throws.
  std::size_t Purge(std::filesystem::file_time_type now) const noexcept;

 private:
  void PurgeLoop(const std::stop_token& stop);

  std::filesystem::path path_;
  std::chrono::minutes expiry_;
  Clock& clock_;
  std::jthread thread_;  // last: starts after, and stops before, everything above
};

}  // namespace acesso
