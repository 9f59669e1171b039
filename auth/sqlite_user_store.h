#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/user_store.h"
#include "platform/core/mutex.h"

struct sqlite3;

namespace acesso {

// The user store in an SQLite database file (WAL mode), the single instance's default. Other
// processes may use the same file at once; their locks are waited for up to 5 s. The schema
// version is the file's user_version. Thread-safe: the statements take mu_.
class SqliteUserStore final : public UserStore {
 public:
  // Opens or creates `database_file` (mode 0600, as are its -wal and -shm files, whatever the
  // umask) and creates or upgrades its schema. Throws Error "não foi possível abrir o banco de
  // dados: FILE: ..." for an unusable file or one of a newer schema version.
  explicit SqliteUserStore(const std::filesystem::path& database_file,
                           unsigned hash_concurrency = DefaultHashConcurrency());
  ~SqliteUserStore() override;

 private:
  std::optional<std::string> StoredHash(std::string_view name) override EXCLUDES(mu_);
  bool InsertUser(std::string_view name, std::string_view hash, bool only_if_none) override
      EXCLUDES(mu_);
  bool DeleteUser(std::string_view name) override EXCLUDES(mu_);
  bool UpdateHash(std::string_view name, std::string_view hash) override EXCLUDES(mu_);
  std::vector<std::string> StoredNames() override EXCLUDES(mu_);
  std::int64_t StoredCount() override EXCLUDES(mu_);
  // The database file and, in WAL mode, its -wal and -shm files.
  std::size_t DatabaseDescriptors() const override { return 3; }

  Mutex mu_;
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_ GUARDED_BY(mu_);
};

}  // namespace acesso
