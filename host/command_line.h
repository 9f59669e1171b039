#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/credentials.h"

namespace acesso {

// Where on the command line a value was written: the word (an index into the words after the
// program's name) and where in it the value starts ("--database=URL": after the "=").
struct ArgumentPlace {
  std::size_t word = 0;
  std::size_t offset = 0;
  bool operator==(const ArgumentPlace&) const = default;
};

// What the command line and the environment ask of the program, merged: an option given on
// the command line stands over its environment variable; what neither sets is left empty, so
// that port.ini and the stored definition decide.
struct ProgramOptions {
  enum class Mode { kServer, kUser, kHelp, kVersion };
  Mode mode = Mode::kServer;
  std::vector<std::string> user_args;  // the words after "user"
  std::optional<std::filesystem::path> dir;
  std::optional<int> port;
  std::optional<std::string> bind;  // the IPv4 address to listen on
  std::optional<int> ssl_port;      // the secure listener's port
  // The secure listener's certificate (PEM, with its chain) and key (PEM): both or neither.
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  std::string instance;  // empty: session IDs without an instance name
  CredentialPlaces places;
  std::optional<std::vector<std::string>> trusted_proxies;
  // The access log: a file's path, or "-" for standard output; unset: none.
  std::optional<std::string> access_log;
  std::optional<std::string> metrics;  // "IPv4:PORT" of the metrics listener; none: no metrics
  // Every --database value the command line holds (the last one counts); not the variable's.
  std::vector<ArgumentPlace> database_arguments;
};

// Why a command line cannot be run: one line, without the usage.
struct UsageError {
  std::string reason;
};

// The value of an environment variable, nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Parses the words after the program's name, then fills what they leave open from `env`.
// Options take their value as the next word or after "=" ("--port 9000", "--port=9000");
// "--" ends the options. --help and --version win over everything else. An environment
// variable set to "" counts as not set. The user commands take --dir, --database and
// --key-file and ignore the server's variables. A directory must exist.
std::variant<ProgramOptions, UsageError> ParseProgramOptions(std::span<const std::string> args,
                                                             const EnvironmentLookup& env);

// The usage text, for --help (standard output) and after a UsageError (standard error).
std::string ProgramUsage();

// Rewrites the process's own argument list, where /proc/PID/cmdline (and so ps) reads it, so
// that the database URLs at `places` (as ProgramOptions::database_arguments) show each password
// as "***"; `argc` and `argv` as main() got them. Returns whether there was a password to hide.
// Call it before any other thread starts; `argv`'s words move, so read them before.
bool HideDatabasePasswords(int argc, char** argv, std::span<const ArgumentPlace> places);

// What the program says, once at start, when the command line held a database password.
inline constexpr std::string_view kDatabasePasswordWarning =
    "Aviso: a senha do banco de dados dada em --database pode ser lida por outros usuários desta "
    "máquina (na lista de processos ela só vira *** depois do início); use ACESSO_DATABASE ou o "
    "arquivo de senhas do libpq (~/.pgpass ou PGPASSFILE).";

// EnvironmentLookup over the process's environment.
std::optional<std::string> ProcessEnvironment(std::string_view name);

}  // namespace acesso
