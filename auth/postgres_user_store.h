#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/user_store.h"
#include "platform/core/mutex.h"

struct pg_conn;

namespace acesso {

// `url` (a libpq connection URI or key=value string) fit to show in a message or a log: its
// password, in the user information or as a parameter, is left out.
std::string RedactedDatabaseUrl(std::string_view url);
// `url` as written, but for each password in it (in the user information, as a parameter, or as
// the keyword form's password) written "***": fit to stand where the URL stood.
std::string MaskedDatabaseUrl(std::string_view url);

// The user store in a PostgreSQL database, shared by several instances. Connections come from
// a pool of at most the hash concurrency, opened when first needed; a call that loses its
// connection throws the store's Error and the next call connects anew. The schema version is
// the row of the table schema_version. Thread-safe.
class PostgresUserStore final : public UserStore {
 public:
  // Connects to `url` and creates or upgrades the schema under an advisory lock, so that
  // instances starting together upgrade it once. Throws Error "não foi possível abrir o banco de
  // dados: URL: ..." (the URL without its password) for an unreachable server, refused
  // credentials or a database of a newer schema version.
  explicit PostgresUserStore(std::string url, unsigned hash_concurrency = DefaultHashConcurrency());
  ~PostgresUserStore() override;

  // The login attempts of every instance on this database, in its table login_attempts, on
  // the database's clock.
  AttemptCounts* SharedAttemptCounts() override;

 private:
  struct ConnectionDeleter {
    void operator()(pg_conn* connection) const;
  };
  using Connection = std::unique_ptr<pg_conn, ConnectionDeleter>;
  class Lease;
  class Attempts;

  std::optional<std::string> StoredHash(std::string_view name) override EXCLUDES(mu_);
  bool InsertUser(std::string_view name, std::string_view hash, bool only_if_none) override
      EXCLUDES(mu_);
  bool DeleteUser(std::string_view name) override EXCLUDES(mu_);
  bool UpdateHash(std::string_view name, std::string_view hash) override EXCLUDES(mu_);
  std::vector<std::string> StoredNames() override EXCLUDES(mu_);
  std::int64_t StoredCount() override EXCLUDES(mu_);
  // A socket per pooled connection.
  std::size_t DatabaseDescriptors() const override { return pool_size_; }

  // An idle connection, or a new one while fewer than pool_size_ are lent; waits for a return
  // otherwise. Connects outside mu_. Throws Error when it cannot connect.
  Lease Take() EXCLUDES(mu_);
  // Back into the pool, unless `broken`: then it and every idle connection are closed, since
  // what broke one (a restarted server, a terminated session) has most likely broken them all.
  void Give(Connection connection, bool broken) EXCLUDES(mu_);

  const std::string url_;
  const unsigned pool_size_;
  Mutex mu_;
  std::condition_variable cv_;  // a connection returned or a place freed
  std::vector<Connection> idle_ GUARDED_BY(mu_);
  unsigned lent_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<Attempts> attempts_;
};

}  // namespace acesso
