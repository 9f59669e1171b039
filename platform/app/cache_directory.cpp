/*
 * Makes a private temporary directory and runs a thread that deletes its old files for as long as
 * the object lives. The constructor has the path ready before the thread starts, and the thread
 * then alternates between a wait on the injected clock and one purge pass. File age is measured on
 * the file system's own clock instead.
 */
#include "platform/app/cache_directory.h"

#include <pthread.h>
#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/core/error.h"

namespace acesso {

namespace {

std::filesystem::path MakePrivateDirectory() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "acesso-cache-XXXXXX").string();
  // mkdtemp picks a name nobody else holds and creates it with mode 0700.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw Error("Could not create the cache directory in " + base.string() + ": " +
                std::error_code(errno, std::generic_category()).message());
  }
  return pattern;
}

}  // namespace

CacheDirectory::CacheDirectory(std::chrono::minutes expiry, Clock& clock)
    : path_(MakePrivateDirectory()), expiry_(expiry), clock_(clock) {
  thread_ = std::jthread([this](const std::stop_token& stop) { PurgeLoop(stop); });
  pthread_setname_np(thread_.native_handle(), "Cache Purge");
}

CacheDirectory::~CacheDirectory() {
  thread_.request_stop();
  // The join comes before the removal, so no purge pass walks the tree while it is being deleted.
  if (thread_.joinable()) thread_.join();
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::size_t CacheDirectory::Purge(std::filesystem::file_time_type now) const noexcept {
  std::size_t deleted = 0;
  try {
    std::error_code ec;
    std::vector<std::filesystem::path> old;
    // Paths are gathered first and removed afterwards, so the tree does not change under the
    // iterator. An iteration error ends the walk, but what was found so far is still deleted.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      if (!it->is_regular_file(entry_ec)) continue;
      const auto written = it->last_write_time(entry_ec);
      // With an expiry of 10 minutes, a file written exactly 10 minutes ago stays, and so does one
      // whose time cannot be read.
      if (!entry_ec && now - written > expiry_) old.push_back(it->path());
    }
    for (const auto& file : old) {
      if (std::filesystem::remove(file, ec)) ++deleted;
    }
  } catch (...) {
    // Only allocation can throw here; a purge that fails is retried by the next pass.
  }
  return deleted;
}

void CacheDirectory::PurgeLoop(const std::stop_token& stop) {
  Clock::time_point next = clock_.Now() + kPurgeInterval;
  while (clock_.SleepUntil(next, stop)) {
    Purge(std::filesystem::file_time_type::clock::now());
    // Counted from the planned time, not from the end of the pass, so a slow purge does not shift
    // later ones: they stay due 15, 30 and 45 seconds after the start.
    next += kPurgeInterval;
  }
}

}  // namespace acesso
