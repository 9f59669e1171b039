#include "auth/postgres_user_store.h"

#include <libpq-fe.h>
#include <unistr.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <initializer_list>
#include <utility>

#include "platform/core/error.h"

namespace acesso {
namespace {

// Transaction-level advisory locks, one per job, so that instances that start together take
// turns: the schema upgrade, and the first user's check and insert.
constexpr const char* kLockSchema = "SELECT pg_advisory_xact_lock(6953348460521652225)";
constexpr const char* kLockFirstUser = "SELECT pg_advisory_xact_lock(6953348460521652226)";
// The login attempts of one client address, in a space of their own (the two-key form).
constexpr const char* kLockAddressAttempts =
    "SELECT pg_advisory_xact_lock(1619035753, hashtext($1))";

// A lost server must not hold a login thread for long: TCP gives up after 10 s without an
// answer; a lock held by another instance is waited for as SQLite waits, 5 s.
constexpr const char* kConnectTimeoutSeconds = "10";
constexpr const char* kTcpUserTimeoutMs = "10000";
constexpr const char* kSessionSettings = "SET lock_timeout = '5s'; SET statement_timeout = '30s'";

struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// libpq's message without its detail lines and its closing full stop, to follow a prefix.
std::string Sentence(const char* message) {
  std::string text = message != nullptr ? message : "";
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "falha desconhecida" : text;
}

Error DatabaseError(const char* message) {
  return Error("erro no banco de dados: " + Sentence(message) + ".");
}

// Text that PostgreSQL can store: valid UTF-8 without NUL. A name that is not cannot be
// stored, so it is looked up nowhere (the server would refuse the parameter as an error).
bool Storable(std::string_view text) {
  return text.find('\0') == std::string_view::npos &&
         u8_check(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) == nullptr;
}

std::string PercentDecoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      decoded += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

void IgnoreNotice(void* /*arg*/, const char* /*message*/) {}

// A connection URI in the parts that may hold a password. Everything up to the last "@" before
// the query is user information, however a password in it was written, so that no part of a
// password is ever taken for a host.
struct UriParts {
  std::string_view scheme;  // "postgresql://"
  std::string_view user;    // empty without user information
  std::optional<std::string_view> password;
  std::string_view location;  // "@" (with user information), hosts, ports and database
  struct Parameter {
    std::string_view text;  // "key=value" as written
    bool is_password;
    std::string_view value;
  };
  std::vector<Parameter> parameters;
};

std::optional<UriParts> SplitUri(std::string_view url) {
  // A URI starts with its scheme (letters, digits, "+", "-", "."): a "://" further on, after a
  // blank or a "?", is no scheme, and what comes before it no query.
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0 ||
      std::isalpha(static_cast<unsigned char>(url.front())) == 0) {
    return std::nullopt;
  }
  for (const char c : url.substr(0, scheme_end)) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  UriParts parts;
  parts.scheme = url.substr(0, scheme_end + 3);
  const std::size_t query = std::min(url.find('?', scheme_end + 3), url.size());
  std::size_t location = scheme_end + 3;
  const std::size_t at = url.substr(0, query).rfind('@');
  if (at != std::string_view::npos && at >= location) {
    const std::string_view user_info = url.substr(location, at - location);
    const std::size_t colon = user_info.find(':');
    parts.user = user_info.substr(0, colon);
    if (colon != std::string_view::npos) parts.password = user_info.substr(colon + 1);
    location = at;
  }
  parts.location = url.substr(location, query - location);
  std::string_view parameters = url.substr(std::min(query + 1, url.size()));
  while (!parameters.empty()) {
    const std::size_t end = std::min(parameters.find('&'), parameters.size());
    const std::string_view text = parameters.substr(0, end);
    const std::size_t equals = std::min(text.find('='), text.size());
    // libpq decodes keys as well as values.
    parts.parameters.push_back({text, PercentDecoded(text.substr(0, equals)) == "password",
                                text.substr(std::min(equals + 1, text.size()))});
    parameters.remove_prefix(std::min(end + 1, parameters.size()));
  }
  return parts;
}

// The passwords `url` holds, as written and as decoded, the longest first (so that one that
// contains another is replaced whole).
std::vector<std::string> Passwords(std::string_view url) {
  std::vector<std::string> found;
  const auto add = [&](std::string_view written) {
    if (written.empty()) return;
    found.emplace_back(written);
    found.push_back(PercentDecoded(written));
  };
  if (const std::optional<UriParts> parts = SplitUri(url)) {
    if (parts->password) add(*parts->password);
    for (const UriParts::Parameter& parameter : parts->parameters) {
      if (parameter.is_password) add(parameter.value);
    }
  } else if (PQconninfoOption* options = PQconninfoParse(std::string(url).c_str(), nullptr)) {
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
      if (o->val != nullptr && std::string_view(o->keyword) == "password") add(o->val);
    }
    PQconninfoFree(options);
  }
  std::sort(found.begin(), found.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return found;
}

// `message` with every password of `url` in it replaced: libpq quotes what it cannot read in a
// URL (a bad percent-encoding in the password, say) in its message.
std::string WithoutPasswords(std::string message, std::string_view url) {
  for (const std::string& password : Passwords(url)) {
    for (std::size_t at = message.find(password); at != std::string::npos;
         at = message.find(password, at)) {
      message.replace(at, password.size(), "***");
      at += 3;
    }
  }
  return message;
}

}  // namespace

std::string RedactedDatabaseUrl(std::string_view url) {
  const std::optional<UriParts> parts = SplitUri(url);
  if (!parts) {
    // The keyword=value form: rebuilt from what libpq reads in it, without the password.
    PQconninfoOption* options = PQconninfoParse(std::string(url).c_str(), nullptr);
    if (options == nullptr) return "(cadeia de conexão ilegível)";
    std::string shown;
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
      if (o->val == nullptr || std::string_view(o->keyword) == "password") continue;
      shown += (shown.empty() ? "" : " ") + std::string(o->keyword) + "=" + o->val;
    }
    PQconninfoFree(options);
    return shown;
  }
  std::string shown(parts->scheme);
  shown += parts->user;
  shown += parts->location;
  char separator = '?';
  for (const UriParts::Parameter& parameter : parts->parameters) {
    if (parameter.is_password) continue;
    shown += separator;
    shown += parameter.text;
    separator = '&';
  }
  return shown;
}

std::string MaskedDatabaseUrl(std::string_view url) {
  const std::optional<UriParts> parts = SplitUri(url);
  if (!parts) return WithoutPasswords(std::string(url), url);
  std::vector<std::string_view> passwords;  // views into `url`, in the order written
  if (parts->password && !parts->password->empty()) passwords.push_back(*parts->password);
  for (const UriParts::Parameter& parameter : parts->parameters) {
    if (parameter.is_password && !parameter.value.empty()) passwords.push_back(parameter.value);
  }
  std::string masked(url);
  // From the last, so that the places of the earlier ones still hold.
  for (auto p = passwords.rbegin(); p != passwords.rend(); ++p) {
    masked.replace(static_cast<std::size_t>(p->data() - url.data()), p->size(), "***");
  }
  return masked;
}

void PostgresUserStore::ConnectionDeleter::operator()(pg_conn* connection) const {
  PQfinish(connection);
}

// One connection lent from the pool, given back when the lease ends: closed if it was lost or
// left inside a transaction.
class PostgresUserStore::Lease {
 public:
  Lease(PostgresUserStore& store, Connection connection)
      : store_(&store), connection_(std::move(connection)) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (connection_ == nullptr) return;
    const bool lost = PQstatus(connection_.get()) != CONNECTION_OK;
    const bool dirty = PQtransactionStatus(connection_.get()) != PQTRANS_IDLE;
    if (dirty && !lost) connection_.reset();
    store_->Give(std::move(connection_), lost);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Runs one statement with text parameters. Throws Error unless it succeeded.
  Result Run(const char* sql, std::initializer_list<std::string_view> parameters = {}) {
    std::vector<std::string> copies(parameters.begin(), parameters.end());  // NUL-terminated
    std::vector<const char*> values;
    values.reserve(copies.size());
    for (const std::string& copy : copies) values.push_back(copy.c_str());
    Result result(PQexecParams(connection_.get(), sql, static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0));
    const ExecStatusType status =
        result != nullptr ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    const char* primary =
        result != nullptr ? PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    throw DatabaseError(primary != nullptr ? primary : PQerrorMessage(connection_.get()));
  }
  void RollBackQuietly() {
    if (PQstatus(connection_.get()) == CONNECTION_OK) Result(PQexec(connection_.get(), "ROLLBACK"));
  }

 private:
  PostgresUserStore* store_;
  Connection connection_;
};

namespace {

// Rolled back unless committed.
template <class Lease>
class Transaction {
 public:
  explicit Transaction(Lease& lease) : lease_(lease) { lease_.Run("BEGIN"); }
  ~Transaction() {
    if (open_) lease_.RollBackQuietly();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void Commit() {
    open_ = false;  // a failed COMMIT ends the transaction too
    lease_.Run("COMMIT");
  }

 private:
  Lease& lease_;
  bool open_ = true;
};

std::string Text(const Result& result, int row, int column) {
  return std::string(PQgetvalue(result.get(), row, column),
                     static_cast<std::size_t>(PQgetlength(result.get(), row, column)));
}

bool ChangedOneRow(const Result& result) {
  return std::string_view(PQcmdTuples(result.get())) == "1";
}

// A new connection with this program's session settings, or null with `failure` set.
template <class Connection>
Connection Connect(const std::string& url, std::string& failure) {
  // Keywords after "dbname" override what the URL says; those before it are defaults.
  const char* const keywords[] = {"connect_timeout", "tcp_user_timeout", "application_name",
                                  "dbname",          "client_encoding",  nullptr};
  const char* const values[] = {
      kConnectTimeoutSeconds, kTcpUserTimeoutMs, "acesso", url.c_str(), "UTF8", nullptr};
  Connection connection(PQconnectdbParams(keywords, values, 1));
  if (connection == nullptr) {
    failure = "sem memória";
    return nullptr;
  }
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    failure = WithoutPasswords(Sentence(PQerrorMessage(connection.get())), url);
    return nullptr;
  }
  // CREATE ... IF NOT EXISTS tells of what exists already; libpq would print it on stderr.
  PQsetNoticeProcessor(connection.get(), IgnoreNotice, nullptr);
  Result settings(PQexec(connection.get(), kSessionSettings));
  if (PQresultStatus(settings.get()) != PGRES_COMMAND_OK) {
    failure = WithoutPasswords(Sentence(PQerrorMessage(connection.get())), url);
    return nullptr;
  }
  return connection;
}

}  // namespace

// The attempt counts in the database: one row per attempt, from its admission (`at`, then its
// failure's time once failed) until the window has passed. Each client address's admissions
// take turns under its advisory lock, so that instances admitting at once see each other's rows.
class PostgresUserStore::Attempts final : public AttemptCounts {
 public:
  explicit Attempts(PostgresUserStore& store) : store_(store) {}

  std::uint64_t Open(std::string_view name, std::string_view address, const LoginLimits& limits,
                     const Admit& admit, AttemptTally& tally) override {
    // The newest `threshold`-th attempt of a key tells when fewer than the threshold remain.
    constexpr const char* kTally =
        "WITH clock AS (SELECT clock_timestamp() AS now, $3 * interval '1 millisecond' AS window),"
        " recent AS (SELECT a.name, a.at, a.failed FROM login_attempts a, clock"
        "   WHERE a.address = $1 AND a.at > clock.now - clock.window) "
        "SELECT (SELECT count(*) FROM recent WHERE recent.name = $2),"
        " (SELECT ceil(extract(epoch FROM recent.at + clock.window - clock.now) * 1000)"
        "   FROM recent WHERE recent.name = $2 ORDER BY recent.at DESC OFFSET $4 - 1 LIMIT 1),"
        " (SELECT count(*) FROM recent),"
        " (SELECT ceil(extract(epoch FROM recent.at + clock.window - clock.now) * 1000)"
        "   FROM recent ORDER BY recent.at DESC OFFSET $5 - 1 LIMIT 1),"
        " (SELECT count(*) FROM (SELECT 1 FROM login_attempts a WHERE a.name = $2 AND a.failed"
        "   AND a.at > clock.now - clock.window LIMIT $6) named),"
        " (SELECT count(*) FROM recent WHERE recent.name = $2 AND NOT recent.failed),"
        " (SELECT count(*) FROM recent WHERE NOT recent.failed) "
        "FROM clock";
    const std::string key = StoredKey(name);
    const std::string window = std::to_string(limits.window.count());
    Lease db = store_.Take();
    std::uint64_t id = 0;
    {
      Transaction transaction(db);
      db.Run(kLockAddressAttempts, {address});
      const Result row =
          db.Run(kTally, {address, key, window, std::to_string(limits.pair_threshold),
                          std::to_string(limits.address_threshold),
                          std::to_string(limits.name_threshold + 64)});
      tally.pair = {Count(row, 0), Count(row, 5), Millis(row, 1)};
      tally.address = {Count(row, 2), Count(row, 6), Millis(row, 3)};
      tally.name = Count(row, 4);
      if (admit(tally)) {
        const Result added = db.Run(
            "INSERT INTO login_attempts (address, name, at) VALUES ($1, $2, clock_timestamp()) "
            "RETURNING id",
            {address, key});
        id = std::stoull(Text(added, 0, 0));
      }
      transaction.Commit();
    }
    // The rows of past windows go now and then, by whichever instance gets there.
    if (opened_.fetch_add(1, std::memory_order_relaxed) % kPruneEvery == 0) {
      db.Run(
          "DELETE FROM login_attempts WHERE at <= clock_timestamp() - $1 * interval '1 "
          "millisecond'",
          {window});
    }
    return id;
  }

  void Close(std::uint64_t id, std::string_view name, std::string_view address,
             AttemptOutcome outcome) override {
    const std::string row = std::to_string(id);
    Lease db = store_.Take();
    switch (outcome) {
      case AttemptOutcome::kFailed:
        db.Run("UPDATE login_attempts SET failed = true, at = clock_timestamp() WHERE id = $1",
               {row});
        return;
      case AttemptOutcome::kAccepted:
        db.Run(
            "DELETE FROM login_attempts WHERE id = $1 OR (address = $2 AND name = $3 AND failed)",
            {row, address, StoredKey(name)});
        return;
      case AttemptOutcome::kAbandoned:
        db.Run("DELETE FROM login_attempts WHERE id = $1", {row});
        return;
    }
  }

 private:
  static constexpr std::uint64_t kPruneEvery = 64;

  // A name the database can store as it is; any other (not UTF-8, a NUL) as its bytes in hex
  // after a control character that no stored user name holds.
  static std::string StoredKey(std::string_view name) {
    if (Storable(name)) return std::string(name);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key = "\x01";
    for (const char c : name) {
      const auto byte = static_cast<unsigned char>(c);
      key += kHex[byte >> 4];
      key += kHex[byte & 15];
    }
    return key;
  }
  static std::size_t Count(const Result& row, int column) {
    return static_cast<std::size_t>(std::stoull(Text(row, 0, column)));
  }
  static std::chrono::milliseconds Millis(const Result& row, int column) {
    if (PQgetisnull(row.get(), 0, column) != 0) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(std::max(0LL, std::stoll(Text(row, 0, column))));
  }

  PostgresUserStore& store_;
  std::atomic<std::uint64_t> opened_{0};
};

PostgresUserStore::PostgresUserStore(std::string url, unsigned hash_concurrency)
    : UserStore(hash_concurrency),
      url_(std::move(url)),
      pool_size_(std::max(1u, hash_concurrency)) {
  const auto fail = [&](const std::string& detail) {
    return Error("não foi possível abrir o banco de dados: " + RedactedDatabaseUrl(url_) + ": " +
                 detail);
  };
  std::string failure;
  Connection first = Connect<Connection>(url_, failure);
  if (first == nullptr) throw fail(failure + ".");
  {
    MutexLock lock(mu_);
    ++lent_;
  }
  Lease db(*this, std::move(first));
  std::string refused;
  try {
    Transaction transaction(db);
    db.Run(kLockSchema);
    db.Run("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)");
    const Result read = db.Run("SELECT coalesce(max(version), 0) FROM schema_version");
    const int version = std::stoi(Text(read, 0, 0));
    if (version > kUserSchemaVersion) {
      refused = "o esquema do banco de dados é da versão " + std::to_string(version) +
                ", mais nova que a " + std::to_string(kUserSchemaVersion) + " deste programa.";
    } else {
      if (version < 1) {
        // COLLATE "C": names compare and sort byte by byte, as in SQLite.
        db.Run(
            "CREATE TABLE IF NOT EXISTS users (name text COLLATE \"C\" PRIMARY KEY, "
            "hash text NOT NULL)");
      }
      // Not part of the versioned schema: an older program beside this one ignores it.
      db.Run(
          "CREATE TABLE IF NOT EXISTS login_attempts (id bigserial PRIMARY KEY, "
          "address text COLLATE \"C\" NOT NULL, name text COLLATE \"C\" NOT NULL, "
          "at timestamptz NOT NULL, failed boolean NOT NULL DEFAULT false)");
      db.Run(
          "CREATE INDEX IF NOT EXISTS login_attempts_pair ON login_attempts (address, name, at)");
      db.Run("CREATE INDEX IF NOT EXISTS login_attempts_name ON login_attempts (name, at)");
      db.Run("CREATE INDEX IF NOT EXISTS login_attempts_at ON login_attempts (at)");
      if (version < kUserSchemaVersion) {
        db.Run("DELETE FROM schema_version");
        db.Run("INSERT INTO schema_version (version) VALUES ($1)",
               {std::to_string(kUserSchemaVersion)});
      }
      transaction.Commit();
    }
  } catch (const Error& e) {
    throw fail(e.what());
  }
  if (!refused.empty()) throw fail(refused);
  attempts_ = std::make_unique<Attempts>(*this);
}

PostgresUserStore::~PostgresUserStore() = default;

AttemptCounts* PostgresUserStore::SharedAttemptCounts() { return attempts_.get(); }

PostgresUserStore::Lease PostgresUserStore::Take() {
  {
    MutexLock lock(mu_);
    mu_.Await(cv_, [&]() REQUIRES(mu_) { return !idle_.empty() || lent_ < pool_size_; });
    ++lent_;
    if (!idle_.empty()) {
      Connection connection = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(connection));
    }
  }
  std::string failure;
  Connection connection = Connect<Connection>(url_, failure);
  if (connection == nullptr) {
    Give(nullptr, false);
    throw DatabaseError(failure.c_str());
  }
  return Lease(*this, std::move(connection));
}

void PostgresUserStore::Give(Connection connection, bool broken) {
  std::vector<Connection> closed;  // closed after mu_ is released: PQfinish talks to the server
  {
    MutexLock lock(mu_);
    --lent_;
    if (broken) {
      closed = std::exchange(idle_, {});
      closed.push_back(std::move(connection));
    } else if (connection != nullptr) {
      idle_.push_back(std::move(connection));
    }
  }
  cv_.notify_one();
}

std::optional<std::string> PostgresUserStore::StoredHash(std::string_view name) {
  if (!Storable(name)) return std::nullopt;
  Lease db = Take();
  const Result found = db.Run("SELECT hash FROM users WHERE name = $1", {name});
  if (PQntuples(found.get()) == 0) return std::nullopt;
  return Text(found, 0, 0);
}

bool PostgresUserStore::InsertUser(std::string_view name, std::string_view hash,
                                   bool only_if_none) {
  constexpr const char* kInsert =
      "INSERT INTO users (name, hash) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING";
  Lease db = Take();
  if (!only_if_none) return ChangedOneRow(db.Run(kInsert, {name, hash}));
  // Under READ COMMITTED each statement sees what was committed before it began, so once the
  // lock is held the check sees the user of an instance that took the lock first.
  Transaction transaction(db);
  db.Run(kLockFirstUser);
  const Result any = db.Run("SELECT EXISTS (SELECT 1 FROM users)");
  if (Text(any, 0, 0) == "t") return false;
  const bool added = ChangedOneRow(db.Run(kInsert, {name, hash}));
  transaction.Commit();
  return added;
}

bool PostgresUserStore::DeleteUser(std::string_view name) {
  if (!Storable(name)) return false;
  Lease db = Take();
  return ChangedOneRow(db.Run("DELETE FROM users WHERE name = $1", {name}));
}

bool PostgresUserStore::UpdateHash(std::string_view name, std::string_view hash) {
  if (!Storable(name)) return false;
  Lease db = Take();
  return ChangedOneRow(db.Run("UPDATE users SET hash = $2 WHERE name = $1", {name, hash}));
}

std::vector<std::string> PostgresUserStore::StoredNames() {
  Lease db = Take();
  const Result rows = db.Run("SELECT name FROM users ORDER BY name COLLATE \"C\"");
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(PQntuples(rows.get())));
  for (int row = 0; row < PQntuples(rows.get()); ++row) names.push_back(Text(rows, row, 0));
  return names;
}

std::int64_t PostgresUserStore::StoredCount() {
  Lease db = Take();
  const Result count = db.Run("SELECT count(*) FROM users");
  return std::stoll(Text(count, 0, 0));
}

}  // namespace acesso
