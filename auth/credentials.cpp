#include "auth/credentials.h"

#include "auth/postgres_user_store.h"
#include "auth/sqlite_user_store.h"
#include "platform/core/error.h"

namespace acesso {
namespace {

// Bounds what a name that can be no user's costs the throttle; such names sharing a key only
// share their throttling.
constexpr std::size_t kMaxOddNameKey = 4 * kMaxUserNameChars;

// The name as the user store looks it up, so that spellings of one user share one count; a
// name the store would refuse counts under its own first bytes.
std::string ThrottleKey(std::string_view user) {
  try {
    return NormalUserName(user);
  } catch (const Error&) {
    return std::string(user.substr(0, kMaxOddNameKey));
  }
}

}  // namespace

std::unique_ptr<UserStore> OpenUserStore(const std::filesystem::path& program_dir,
                                         const std::string& database, unsigned hash_concurrency) {
  constexpr std::string_view kSqlite = "sqlite:";
  if (database.empty()) {
    return std::make_unique<SqliteUserStore>(program_dir / kUserDatabaseFile, hash_concurrency);
  }
  if (database.starts_with(kSqlite) && database.size() > kSqlite.size()) {
    return std::make_unique<SqliteUserStore>(database.substr(kSqlite.size()), hash_concurrency);
  }
  if (database.starts_with("postgresql://") || database.starts_with("postgres://")) {
    return std::make_unique<PostgresUserStore>(database, hash_concurrency);
  }
  // Not echoed: a mistyped URL may still hold a password.
  throw Error(
      "banco de dados desconhecido: use sqlite:CAMINHO, postgresql://... ou postgres://...");
}

StoredCredentials::StoredCredentials(std::unique_ptr<UserStore> users,
                                     const std::filesystem::path& key_file, const Options& options)
    : users_(std::move(users)),
      sealer_(key_file),
      throttle_(options.clock != nullptr ? *options.clock : steady_, options.throttle,
                users_->SharedAttemptCounts(), options.warn) {}

LoginResult StoredCredentials::Check(std::string_view user, std::string_view password,
                                     std::string_view client_address) {
  LoginThrottle::Attempt attempt = throttle_.Admit(ThrottleKey(user), client_address);
  const LoginThrottle::Verdict& verdict = attempt.verdict();
  if (!verdict.check) {
    return LoginResult{LoginResult::Outcome::kThrottled, verdict.delay, verdict.retry_after};
  }
  // Waits for its turn at the hasher's gate among the client addresses; on a throw the attempt
  // is abandoned.
  const bool accepted = users_->Verify(user, password, client_address);
  attempt.Settle(accepted ? AttemptOutcome::kAccepted : AttemptOutcome::kFailed);
  return LoginResult{accepted ? LoginResult::Outcome::kAccepted : LoginResult::Outcome::kRefused,
                     verdict.delay, std::chrono::seconds(0)};
}

std::string StoredCredentials::SealPassword(std::string_view user, std::string_view password) {
  return sealer_.Seal(password, user);
}

std::optional<std::string> StoredCredentials::OpenPassword(std::string_view user,
                                                           std::string_view sealed) {
  return sealer_.Open(sealed, user);
}

bool StoredCredentials::CouldBeSealedPassword(std::string_view sealed) {
  return sealer_.CouldBeSealed(sealed);
}

std::unique_ptr<StoredCredentials> OpenCredentials(const std::filesystem::path& program_dir,
                                                   const CredentialPlaces& places,
                                                   const StoredCredentials::Options& options) {
  return std::make_unique<StoredCredentials>(
      OpenUserStore(program_dir, places.database, options.hash_concurrency),
      places.key_file.empty() ? program_dir / kCookieKeyFile : places.key_file, options);
}

}  // namespace acesso
