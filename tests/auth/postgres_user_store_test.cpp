#include "auth/postgres_user_store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth/credentials.h"
#include "platform/core/error.h"
#include "platform/core/ids.h"
#include "platform/core/log_queue.h"
#include "tests/auth/temp_dir.h"
#include "tests/auth/user_store_suite.h"

// Runs against the server that the ctest fixture postgres_start started (scripts/postgres.sh);
// ACESSO_TEST_DATABASE_URL_FILE names the file with its URL. Each test works in a schema of its
// own, so tests may run side by side on the one database.

namespace acesso {
namespace {

std::string ServerUrl() {
  const char* file = std::getenv("ACESSO_TEST_DATABASE_URL_FILE");
  if (file == nullptr) throw std::runtime_error("ACESSO_TEST_DATABASE_URL_FILE is not set");
  std::ifstream in(file);
  std::string url;
  if (!std::getline(in, url) || url.empty())
    throw std::runtime_error("no URL in " + std::string(file));
  return url;
}

// A libpq connection of the test's own, past the store.
class RawConnection {
 public:
  explicit RawConnection(const std::string& url) : connection_(PQconnectdb(url.c_str())) {
    if (PQstatus(connection_) != CONNECTION_OK) {
      const std::string message = PQerrorMessage(connection_);
      PQfinish(connection_);
      throw std::runtime_error("test connection: " + message);
    }
  }
  ~RawConnection() { PQfinish(connection_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // The first column of the first row, or ""; fails the test on an error.
  std::string Query(const char* sql, const std::vector<std::string>& parameters = {}) {
    std::vector<const char*> values;
    for (const std::string& p : parameters) values.push_back(p.c_str());
    PGresult* result = PQexecParams(connection_, sql, static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
        << sql << ": " << PQerrorMessage(connection_);
    std::string first;
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0) first = PQgetvalue(result, 0, 0);
    PQclear(result);
    return first;
  }

 private:
  PGconn* connection_;
};

// A schema of its own on the test server; the stores reach it through search_path, and their
// sessions carry its name as application_name, so a test can find exactly its own.
class PostgresDatabase final : public testing::TestDatabase {
 public:
  PostgresDatabase()
      : schema_("t_" + std::regex_replace(NewRandomId(9), std::regex("[^A-Za-z0-9]"), "_")),
        server_url_(ServerUrl()),
        admin_(server_url_) {
    admin_.Query(("CREATE SCHEMA " + schema_).c_str());  // a name of letters, digits and _
    admin_.Query(("SET search_path = " + schema_).c_str());
  }
  ~PostgresDatabase() override { admin_.Query(("DROP SCHEMA " + schema_ + " CASCADE").c_str()); }

  std::unique_ptr<UserStore> Open(unsigned hash_concurrency) override {
    return std::make_unique<PostgresUserStore>(Url(), hash_concurrency);
  }
  void InsertAsGiven(const std::string& name, const std::string& like) override {
    admin_.Query("INSERT INTO users SELECT $1, hash FROM users WHERE name = $2", {name, like});
  }
  std::string RawHash(const std::string& name) override {
    return admin_.Query("SELECT hash FROM users WHERE name = $1", {name});
  }

  std::string Url() const {
    const char separator = server_url_.find('?') == std::string::npos ? '?' : '&';
    return server_url_ + separator + "options=-csearch_path%3D" + schema_ +
           "&application_name=" + schema_;
  }
  const std::string& Schema() const { return schema_; }
  RawConnection& Admin() { return admin_; }

 private:
  std::string schema_;
  std::string server_url_;
  RawConnection admin_;
};

using testing::UserStoreTest;

INSTANTIATE_TEST_SUITE_P(Postgres, UserStoreTest,
                         ::testing::Values(testing::Backend{
                             "Postgres", [] { return std::make_unique<PostgresDatabase>(); }}),
                         [](const auto& backend) { return std::string(backend.param.name); });

// The log lines `log` holds now.
std::vector<std::string> LogLines(LogQueue& log) {
  std::vector<std::string> lines;
  for (const ConsoleEvent& event : log.Drain(std::chrono::milliseconds(0))) {
    if (event.kind == ConsoleEvent::Kind::kLog) lines.push_back(event.text);
  }
  return lines;
}

// What an operator restarting the database, or a broken network, does to a running instance.
// A login is told only that the database failed; the log has the database's own message.
TEST(PostgresUserStore, LostConnectionIsAnErrorAndTheNextCallReconnects) {
  PostgresDatabase database;
  PostgresUserStore store(database.Url(), 3);
  LogQueue log;
  store.SetLog(&log);
  store.Add("maria", "senha");
  {
    // More than one pooled connection, all of them to be lost.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back([&] { store.Verify("maria", "senha"); });
  }
  const std::string terminated = database.Admin().Query(
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = $1",
      {database.Schema()});
  ASSERT_NE(terminated, "0");

  struct Case {
    const char* what;
    std::function<void()> call;
    bool login;
  };
  const Case kCases[] = {
      {"Verify", [&] { store.Verify("maria", "senha"); }, true},
      {"List", [&] { store.List(); }, false},
      {"Add", [&] { store.Add("ana", "outra"); }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "no error on a lost connection";
    } catch (const Error& e) {
      // The user commands show the operator the database's message.
      const std::string message = e.what();
      if (c.login) {
        EXPECT_EQ(message, kDatabaseFailureText);
      } else {
        EXPECT_EQ(message.rfind("erro no banco de dados: ", 0), 0u) << message;
      }
    }
    const std::vector<std::string> lines = LogLines(log);
    if (c.login) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("Login: erro no banco de dados: ", 0), 0u) << lines[0];
      EXPECT_GT(lines[0].size(), std::string_view("Login: erro no banco de dados: ").size());
    } else {
      EXPECT_TRUE(lines.empty());
    }
    EXPECT_TRUE(store.Verify("maria", "senha")) << "the next call reconnects";
    database.Admin().Query(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = $1",
        {database.Schema()});
  }
}

// Every login thread at once takes no more connections than hashes may run at once.
TEST(PostgresUserStore, PoolHoldsNoMoreConnectionsThanTheHashConcurrency) {
  PostgresDatabase database;
  constexpr unsigned kHashConcurrency = 2;
  PostgresUserStore store(database.Url(), kHashConcurrency);
  store.Add("maria", "senha");
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        if (!store.Verify("maria", "senha") || store.List().size() != 1) ++wrong;
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  // The pool keeps what it opened, so its connections now are the most it ever had.
  const int connections = std::stoi(database.Admin().Query(
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", {database.Schema()}));
  EXPECT_GE(connections, 1);
  EXPECT_LE(connections, static_cast<int>(kHashConcurrency));
}

TEST(PostgresUserStore, DatabaseOfANewerSchemaIsRefused) {
  PostgresDatabase database;
  { PostgresUserStore store(database.Url(), 1); }
  const std::string newer = std::to_string(kUserSchemaVersion + 1);
  database.Admin().Query("UPDATE schema_version SET version = $1", {newer});
  try {
    PostgresUserStore store(database.Url(), 1);
    ADD_FAILURE() << "opened";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "não foi possível abrir o banco de dados: " + RedactedDatabaseUrl(database.Url()) +
                  ": o esquema do banco de dados é da versão " + newer + ", mais nova que a " +
                  std::to_string(kUserSchemaVersion) + " deste programa.");
  }
  EXPECT_EQ(database.Admin().Query("SELECT version FROM schema_version"), newer);
}

// The server's refusal of a wrong password names the user, never the password.
TEST(PostgresUserStore, RefusedPasswordIsAnErrorWithoutIt) {
  PostgresDatabase database;
  const std::string url =
      std::regex_replace(database.Url(), std::regex(":[^:@/]+@"), ":senha-errada-123@");
  ASSERT_NE(url, database.Url());
  try {
    PostgresUserStore store(url, 1);
    ADD_FAILURE() << "opened";
  } catch (const Error& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("não foi possível abrir o banco de dados: postgresql://acesso@", 0), 0u)
        << message;
    EXPECT_EQ(message.find("senha-errada-123"), std::string::npos) << message;
  }
}

// Instances on one database, each with a store and a throttle of its own, as behind a load
// balancer.
std::vector<std::unique_ptr<StoredCredentials>> Instances(
    const PostgresDatabase& database, const std::filesystem::path& key, int count,
    const StoredCredentials::Options& options = {}) {
  std::vector<std::unique_ptr<StoredCredentials>> instances;
  for (int i = 0; i < count; ++i) {
    instances.push_back(std::make_unique<StoredCredentials>(
        std::make_unique<PostgresUserStore>(database.Url(), 4), key, options));
  }
  return instances;
}

// Guesses sent at once to two instances: the counts are the database's, so together they
// check no more than one instance would.
TEST(PostgresAttemptCounts, TwoInstancesCheckNoMoreGuessesAtOnceThanOne) {
  PostgresDatabase database;
  testing::TempDir dir;
  const auto instances = Instances(database, dir.path() / "acesso.key", 2);
  instances[0]->Users().Add("maria", "certa");
  constexpr std::string_view kGuesser = "198.51.100.4";
  std::atomic<int> checked{0};
  std::atomic<int> throttled{0};
  {
    std::vector<std::jthread> guesses;
    for (int i = 0; i < 40; ++i) {
      guesses.emplace_back([&, i] {
        const LoginResult result =
            instances[static_cast<std::size_t>(i % 2)]->Check("maria", "errada", kGuesser);
        ++(result.outcome == LoginResult::Outcome::kRefused ? checked : throttled);
      });
    }
  }
  EXPECT_EQ(checked.load(), static_cast<int>(LoginLimits::kDefaultPairThreshold));
  EXPECT_EQ(throttled.load(), 40 - checked.load());
  EXPECT_EQ(database.Admin().Query("SELECT count(*) FROM login_attempts WHERE failed"), "5");
  for (const auto& instance : instances) {
    const LoginResult right = instance->Check("maria", "certa", kGuesser);
    EXPECT_EQ(right.outcome, LoginResult::Outcome::kThrottled) << "on either instance";
    EXPECT_GE(right.retry_after.count(), 1);
  }
  const LoginResult elsewhere = instances[1]->Check("maria", "certa", "192.0.2.20");
  EXPECT_TRUE(elsewhere.Accepted()) << "the name's user from another address";
  EXPECT_GT(elsewhere.answer_delay.count(), 0) << "a name guessed past its threshold waits";
  EXPECT_EQ(database.Admin().Query("SELECT count(*) FROM login_attempts WHERE NOT failed"), "0")
      << "no attempt is left open";
}

// The database lost under a running instance: the throttle counts in the process meanwhile,
// says so, and no login fails that would not have failed anyway.
TEST(PostgresAttemptCounts, ALostConnectionFallsBackToTheProcesssCounts) {
  PostgresDatabase database;
  testing::TempDir dir;
  std::vector<std::string> warnings;
  StoredCredentials::Options options;
  options.warn = [&](const std::string& message) { warnings.push_back(message); };
  const auto instances = Instances(database, dir.path() / "acesso.key", 1, options);
  StoredCredentials& credentials = *instances[0];
  credentials.Users().Add("maria", "certa");
  ASSERT_TRUE(credentials.Check("maria", "certa", "192.0.2.1").Accepted());
  ASSERT_NE(database.Admin().Query("SELECT count(pg_terminate_backend(pid)) FROM "
                                   "pg_stat_activity WHERE application_name = $1",
                                   {database.Schema()}),
            "0");
  EXPECT_TRUE(credentials.Check("maria", "certa", "192.0.2.1").Accepted());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("erro no banco de dados"), std::string::npos) << warnings[0];
  EXPECT_EQ(warnings[0].find("certa"), std::string::npos) << warnings[0];
  for (int i = 0; i < 5; ++i) credentials.Check("maria", "errada", "192.0.2.1");
  EXPECT_EQ(credentials.Check("maria", "certa", "192.0.2.1").outcome,
            LoginResult::Outcome::kThrottled)
      << "counted in the database again once it is back";
}

// A URL without its password still opens with libpq's password file (PGPASSFILE, else
// ~/.pgpass), as the command line's warning advises; without the file the server refuses it.
TEST(PostgresUserStore, AUrlWithoutPasswordOpensWithLibpqsPasswordFile) {
  PostgresDatabase database;
  std::smatch m;
  const std::string url = database.Url();
  ASSERT_TRUE(std::regex_search(
      url, m, std::regex(R"(^postgresql://([^:@/]+):([^@/]+)@([^:/]+):(\d+)/([^?]+)\?)")));
  const std::string without = std::regex_replace(url, std::regex(":[^:@/]+@"), "@");
  ASSERT_EQ(without.find(m[2].str()), std::string::npos);
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "pgpass";
  // host:port:database:user:password; libpq ignores a file that others may read.
  std::ofstream(file) << m[3] << ':' << m[4] << ':' << m[5] << ':' << m[1] << ':' << m[2] << "\n";
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct PasswordFile {
    explicit PasswordFile(const std::filesystem::path& path) {
      ::setenv("PGPASSFILE", path.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no store yet
    }
    ~PasswordFile() { ::unsetenv("PGPASSFILE"); }  // NOLINT(concurrency-mt-unsafe): stores gone
  };
  {
    const PasswordFile none(dir.path() / "missing");
    EXPECT_THROW(PostgresUserStore(without, 1), Error);
  }
  const PasswordFile given(file);
  PostgresUserStore store(without, 1);
  store.Add("maria", "senha");
  EXPECT_TRUE(store.Verify("maria", "senha"));
}

TEST(MaskedDatabaseUrl, WritesEveryPasswordAsStarsAndKeepsTheRest) {
  struct Case {
    std::string url, shown;
  };
  const Case kCases[] = {
      {"postgresql://acesso:s3gr3d0@127.0.0.1:5432/acesso",
       "postgresql://acesso:***@127.0.0.1:5432/acesso"},
      {"postgres://u:p%40ss@h/db?sslmode=disable&password=s3gr3d0",
       "postgres://u:***@h/db?sslmode=disable&password=***"},
      {"postgresql://u:s3gr@3d0@h/db", "postgresql://u:***@h/db"},  // an "@" left unencoded
      {"postgresql://h/db?p%61ssword=s3gr3d0&application_name=a",
       "postgresql://h/db?p%61ssword=***&application_name=a"},
      {"postgresql://u:s3gr3d0@h1:5432,h2:5433/db?password=s3gr3d0",
       "postgresql://u:***@h1:5432,h2:5433/db?password=***"},
      {"postgresql://u@h/db", "postgresql://u@h/db"},
      {"postgresql://u:@h/db", "postgresql://u:@h/db"},  // an empty password hides nothing
      {"postgresql://h", "postgresql://h"},
      {"postgresql://:s3gr3d0@h/db", "postgresql://:***@h/db"},
      {"host=h password=s3gr3d0 dbname=d", "host=h password=*** dbname=d"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(MaskedDatabaseUrl(c.url), c.shown);
  }
}

TEST(RedactedDatabaseUrl, LeavesOutEveryPassword) {
  struct Case {
    std::string url, shown;
  };
  const Case kCases[] = {
      {"postgresql://acesso:s3gr3d0@127.0.0.1:5432/acesso",
       "postgresql://acesso@127.0.0.1:5432/acesso"},
      {"postgres://u:p%40ss@h/db?sslmode=disable&password=s3gr3d0",
       "postgres://u@h/db?sslmode=disable"},
      {"postgresql://u:s3gr@3d0@h/db", "postgresql://u@h/db"},  // an "@" left unencoded
      {"postgresql://h/db?p%61ssword=s3gr3d0&application_name=a",
       "postgresql://h/db?application_name=a"},
      {"postgresql://u:s3gr3d0@h1:5432,h2:5433/db?password=s3gr3d0",
       "postgresql://u@h1:5432,h2:5433/db"},
      {"postgresql://u@h/db", "postgresql://u@h/db"},
      {"postgresql://h", "postgresql://h"},
      {"postgresql://:s3gr3d0@h/db", "postgresql://@h/db"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedactedDatabaseUrl(c.url), c.shown);
  }
  // Not a URI unless it starts as one: a "?" or a scheme further on is no query or scheme.
  for (const std::string_view odd :
       {"? postgresql://u:s3gr3d0@h/db", "x postgresql://u:s3gr3d0@h/db?a=1"}) {
    SCOPED_TRACE(odd);
    EXPECT_EQ(RedactedDatabaseUrl(odd).find("s3gr3d0"), std::string::npos)
        << RedactedDatabaseUrl(odd);
  }
  const std::string keywords = RedactedDatabaseUrl("host=h password='s3gr3d0 x' dbname=d");
  EXPECT_EQ(keywords.find("s3gr3d0"), std::string::npos) << keywords;
  EXPECT_NE(keywords.find("host=h"), std::string::npos) << keywords;
  EXPECT_NE(keywords.find("dbname=d"), std::string::npos) << keywords;
}

}  // namespace
}  // namespace acesso
