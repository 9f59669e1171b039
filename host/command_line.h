#pragma once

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
  std::string instance;             // empty: session IDs without an instance name
  CredentialPlaces places;
  std::optional<std::vector<std::string>> trusted_proxies;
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

// EnvironmentLookup over the process's environment.
std::optional<std::string> ProcessEnvironment(std::string_view name);

}  // namespace acesso
