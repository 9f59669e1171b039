/*
 * Merges the command line and the environment into one ProgramOptions or one UsageError, writes
 * the usage text, and masks database passwords in the process's argument list. The table kOptions
 * drives all the option handling: parsing looks each word up in it and calls the row's apply
 * function, the environment fills the rows not given, and the usage prints them in table order.
 * Parsing also notes where each --database value stood. HideDatabasePasswords later needs those
 * places to rewrite argv, so parsing has to come first and work on copies of the words.
 */
#include "host/command_line.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "auth/postgres_user_store.h"
#include "platform/metrics/metrics_listener.h"
#include "platform/text/ascii.h"
#include "platform/web/web_request.h"

namespace acesso {
namespace {

// The error text in ApplyInstance and the --instance help both spell out 16, so a new limit has to
// be changed there too.
constexpr int kMaxInstanceLength = 16;

using Apply = std::optional<std::string> (*)(ProgramOptions&, std::string_view value);

// One option: its name on the command line, its environment variable, whether the user
// commands take it, and how its value is read (an error text, or nullopt).
struct Option {
  // Compared whole, so it includes the leading dashes.
  std::string_view name;
  std::string_view value_name;
  std::string_view variable;
  // False makes the option an error with "user" on the command line, while its variable is
  // silently skipped there.
  bool for_user;
  // Runs for command-line and environment values alike; the caller puts the option's or the
  // variable's name before the error text.
  Apply apply;
  // May hold several lines separated by '\n'; ProgramUsage indents each of them.
  std::string_view help;
};

// A value fit for a one-line message: control bytes would break the line or drive the
// terminal.
std::string Shown(std::string_view value) {
  std::string shown = "\"";
  for (const char c : value) {
    // Plain char may be signed: without the cast a UTF-8 byte such as 0xC3 would be negative, test
    // below 0x20 and turn into '?'. A tab (0x09) does become '?'.
    const auto byte = static_cast<unsigned char>(c);
    shown += byte < 0x20 || byte == 0x7F ? '?' : c;
  }
  return shown + "\"";
}

std::optional<std::string> ApplyDir(ProgramOptions& options, std::string_view value) {
  // With the error_code overload a path that cannot be examined yields false instead of an
  // exception, so it ends in the same message as a plain file.
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::path(value), ec)) {
    return Shown(value) + " is not a directory";
  }
  options.dir = std::filesystem::path(value);
  return std::nullopt;
}

std::optional<std::string> ApplyPort(ProgramOptions& options, std::string_view value) {
  const std::optional<int> port = ParseDecimal(value, 1, 65535);
  if (!port) return Shown(value) + " is not a port number (1 to 65535)";
  options.port = *port;
  return std::nullopt;
}

std::optional<std::string> ApplySslPort(ProgramOptions& options, std::string_view value) {
  const std::optional<int> port = ParseDecimal(value, 1, 65535);
  if (!port) return Shown(value) + " is not a port number (1 to 65535)";
  options.ssl_port = *port;
  return std::nullopt;
}

std::optional<std::string> ApplyTlsCert(ProgramOptions& options, std::string_view value) {
  // Neither the file nor its partner is checked here; ParseProgramOptions tests the pair once both
  // sources are merged.
  options.tls_cert = std::filesystem::path(value);
  return std::nullopt;
}

std::optional<std::string> ApplyTlsKey(ProgramOptions& options, std::string_view value) {
  options.tls_key = std::filesystem::path(value);
  return std::nullopt;
}

std::optional<std::string> ApplyBind(ProgramOptions& options, std::string_view value) {
  if (!IsIPv4Text(value)) return Shown(value) + " is not an IPv4 address";
  options.bind = std::string(value);
  return std::nullopt;
}

std::optional<std::string> ApplyInstance(ProgramOptions& options, std::string_view value) {
  // The name goes into every session ID, beside the base64url part and its "." separator.
  const bool fits =
      value.size() <= kMaxInstanceLength &&
      value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string_view::npos;
  // An empty value would pass both tests, but ParseProgramOptions never hands one to an apply
  // function.
  if (!fits) return Shown(value) + " is not an instance name (1 to 16 of a-z and 0-9)";
  options.instance = std::string(value);
  return std::nullopt;
}

std::optional<std::string> ApplyDatabase(ProgramOptions& options, std::string_view value) {
  // Not checked here, and never shown: a database URL may hold a password.
  options.places.database = std::string(value);
  return std::nullopt;
}

std::optional<std::string> ApplyKeyFile(ProgramOptions& options, std::string_view value) {
  options.places.key_file = std::filesystem::path(value);
  return std::nullopt;
}

// One address or a list separated by commas or blanks; given more than once, the lists add up.
std::optional<std::string> ApplyTrustedProxies(ProgramOptions& options, std::string_view value) {
  // Keeps what earlier uses collected. A value of separators alone, such as ",", leaves a list
  // that is set but empty, which differs from unset.
  if (!options.trusted_proxies) options.trusted_proxies.emplace();
  while (!value.empty()) {
    const std::size_t end = value.find_first_of(", \t");
    const std::string_view item = value.substr(0, end);
    if (!item.empty()) {
      if (!IsIPv4Text(item)) return Shown(item) + " is not an IPv4 address";
      options.trusted_proxies->emplace_back(item);
    }
    // Needed for the last item: npos + 1 wraps to 0, so nothing would be removed and the loop
    // would not end.
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> ApplyAccessLog(ProgramOptions& options, std::string_view value) {
  options.access_log = std::string(value);
  return std::nullopt;
}

std::optional<std::string> ApplyMetrics(ProgramOptions& options, std::string_view value) {
  if (!IsMetricsAddress(value)) return Shown(value) + " is not IPv4:PORT (port 0 to 65535)";
  options.metrics = std::string(value);
  return std::nullopt;
}

// Row order is also the order of the usage text and of reading the variables. Parsing identifies a
// given option by its row's address, which stays valid because the table has static storage.
constexpr Option kOptions[] = {
    {"--dir", "DIR", "ACESSO_DIR", true, ApplyDir,
     "program directory: port.ini, acesso.db, acesso.key, acesso.err\n"
     "(default: the executable's directory)"},
    {"--port", "N", "ACESSO_PORT", false, ApplyPort, "listening port, 1 to 65535 (over port.ini)"},
    {"--ssl-port", "N", "ACESSO_SSL_PORT", false, ApplySslPort,
     "HTTPS listening port, 1 to 65535 (over port.ini's SSLPort); needs --tls-cert\n"
     "and --tls-key"},
    {"--tls-cert", "FILE", "ACESSO_TLS_CERT", false, ApplyTlsCert,
     "the HTTPS certificate, PEM, the server's first and then its chain; read again\n"
     "when it changes (looked at once a minute)"},
    {"--tls-key", "FILE", "ACESSO_TLS_KEY", false, ApplyTlsKey,
     "the HTTPS certificate's private key, PEM, unencrypted, mode 0600"},
    {"--bind", "ADDR", "ACESSO_BIND", false, ApplyBind,
     "IPv4 address to listen on, e.g. 127.0.0.1 behind a proxy (default: every local address)"},
    {"--instance", "NAME", "ACESSO_INSTANCE", false, ApplyInstance,
     "instance name, 1 to 16 of a-z and 0-9: session IDs start with NAME."},
    {"--database", "URL", "ACESSO_DATABASE", true, ApplyDatabase,
     "user database: sqlite:PATH (default: acesso.db in DIR) or postgresql://...;\n"
     "a password in URL is readable by every local user until the start hides it\n"
     "(***): prefer ACESSO_DATABASE or libpq's password file (~/.pgpass, PGPASSFILE)"},
    {"--key-file", "FILE", "ACESSO_KEY_FILE", true, ApplyKeyFile,
     "key of the remembered-login cookie (default: acesso.key in DIR)"},
    {"--trusted-proxy", "ADDR", "ACESSO_TRUSTED_PROXIES", false, ApplyTrustedProxies,
     "IPv4 address of a proxy whose X-Forwarded-For is believed; may be repeated\n"
     "(the variable: a list separated by commas or blanks)"},
    {"--access-log", "FILE|-", "ACESSO_ACCESS_LOG", false, ApplyAccessLog,
     "JSON access log, one line per request, appended to FILE (\"-\": standard\n"
     "output); opened again on SIGUSR2, for rotation (default: none)"},
    {"--metrics", "ADDR:PORT", "ACESSO_METRICS", false, ApplyMetrics,
     "serve Prometheus metrics at http://ADDR:PORT/metrics, on a listener of its own\n"
     "(ADDR an IPv4 address; port 0: the system chooses; default: no metrics)"},
};

const Option* FindOption(std::string_view name) {
  for (const Option& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// A lone "-" is not an option word, but "--" is, so the parser has to test for "--" before looking
// up a name.
bool IsOptionWord(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

}  // namespace

std::variant<ProgramOptions, UsageError> ParseProgramOptions(std::span<const std::string> args,
                                                             const EnvironmentLookup& env) {
  ProgramOptions options;
  // A separate first pass, so that "--port x --help" prints the help instead of the port error. It
  // looks at every word before "--", even one that stands as another option's value; the first
  // match decides.
  for (const std::string& word : args) {
    if (word == "--") break;
    if (word == "--help" || word == "-h" || word == "--version") {
      options.mode =
          word == "--version" ? ProgramOptions::Mode::kVersion : ProgramOptions::Mode::kHelp;
      return options;
    }
  }

  // Whether an option fits the mode can be judged only after the last word, since "user" may
  // follow it, as in "--port 9000 user list".
  std::vector<const Option*> given;
  bool options_ended = false;
  bool positional_seen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (options_ended || !IsOptionWord(word)) {
      // Only the first positional must be "user"; the later ones are collected as they come, with
      // options allowed in between. "user add ana --dir /x" gives user_args {"add", "ana"}.
      if (!positional_seen && word != "user") {
        return UsageError{"unexpected argument " + Shown(word)};
      }
      if (positional_seen) options.user_args.emplace_back(word);
      positional_seen = true;
      options.mode = ProgramOptions::Mode::kUser;
      continue;
    }
    if (word == "--") {
      options_ended = true;
      continue;
    }
    // Splits at the first '=' only, so a value may contain more of them. "--port=9000" has it at
    // 6: the name is "--port" and the value starts at offset 7. Without '=' the name is the whole
    // word.
    const std::size_t equals = word.find('=');
    const std::string_view name = word.substr(0, equals);
    const Option* option = FindOption(name);
    if (option == nullptr) return UsageError{"unknown option " + Shown(name)};
    std::string_view value;
    ArgumentPlace place{i, 0};
    if (equals != std::string_view::npos) {
      value = word.substr(equals + 1);
      place.offset = equals + 1;
    } else if (i + 1 < args.size()) {
      // The next word is taken whatever it looks like, even with a leading dash, which lets
      // "--access-log -" work. After the increment, i is the value's own word, so the place keeps
      // offset 0.
      value = args[++i];
      place.word = i;
    }
    // Catches an option that ends the line, "--port=" and an empty next word alike.
    if (value.empty()) return UsageError{std::string(name) + " needs a value"};
    if (option->apply == ApplyDatabase) options.database_arguments.push_back(place);
    if (const auto error = option->apply(options, value)) {
      return UsageError{std::string(name) + ": " + *error};
    }
    given.push_back(option);
  }

  const bool user = options.mode == ProgramOptions::Mode::kUser;
  for (const Option* option : given) {
    if (user && !option->for_user) {
      return UsageError{std::string(option->name) + " does not apply to the user commands"};
    }
  }
  // Applying a variable only when its option was not given is what makes the command line win. For
  // --trusted-proxy it also keeps the variable's list from being added to the given one. A
  // malformed variable goes unnoticed when its option is present.
  for (const Option& option : kOptions) {
    if (user && !option.for_user) continue;
    if (std::find(given.begin(), given.end(), &option) != given.end()) continue;
    // An empty lookup function is allowed and means that no variable is set.
    const std::optional<std::string> value = env ? env(option.variable) : std::nullopt;
    if (!value || value->empty()) continue;
    if (const auto error = option.apply(options, *value)) {
      return UsageError{std::string(option.variable) + ": " + *error};
    }
  }
  // Tested after the merge, so a certificate from the command line and a key from the environment
  // make a valid pair.
  if (!user && options.tls_cert.has_value() != options.tls_key.has_value()) {
    return UsageError{options.tls_cert ? "--tls-cert needs --tls-key (ACESSO_TLS_KEY)"
                                       : "--tls-key needs --tls-cert (ACESSO_TLS_CERT)"};
  }
  return options;
}

std::string ProgramUsage() {
  std::string usage =
      "Usage: acesso [OPTION]...\n"
      "       acesso user add NAME | user passwd NAME | user remove NAME | user list\n"
      "              [--dir DIR] [--database URL]\n"
      "       acesso --help | --version\n"
      "\n"
      "Options (each also as its environment variable; the command line wins):\n";
  for (const Option& option : kOptions) {
    const std::string left = std::string(option.name) + " " + std::string(option.value_name);
    // "--port N" is 8 characters and gets 16 blanks, so the variable names line up. The test also
    // keeps the unsigned subtraction from wrapping for a left part longer than 24.
    usage += "  " + left + std::string(left.size() < 24 ? 24 - left.size() : 1, ' ') +
             std::string(option.variable) + "\n";
    std::string_view help = option.help;
    while (!help.empty()) {
      const std::size_t end = help.find('\n');
      usage += "      " + std::string(help.substr(0, end)) + "\n";
      if (end == std::string_view::npos) break;
      help.remove_prefix(end + 1);
    }
  }
  usage +=
      "\n"
      "An unset option falls back to port.ini, then to the stored definition.\n"
      "Signals: SIGTERM and SIGINT shut down, SIGHUP resets the sessions, SIGUSR1 drains\n"
      "(no new session; the process exits once the live ones have ended), SIGUSR2 reopens\n"
      "the access log.\n";
  return usage;
}

bool HideDatabasePasswords(int argc, char** argv, std::span<const ArgumentPlace> places) {
  // A full copy, because the rewriting below overwrites the very memory the words are read from.
  std::vector<std::string> words(argv, argv + argc);
  bool hidden = false;
  for (const ArgumentPlace& place : places) {
    const auto at = place.word + 1;  // argv[0] is the program's name
    if (at >= words.size() || place.offset > words[at].size()) continue;
    // For "--database=URL" the offset is 11: those 11 characters stay and only the URL is masked.
    // A URL the mask leaves unchanged does not count as hidden.
    std::string masked = words[at].substr(0, place.offset) +
                         MaskedDatabaseUrl(std::string_view(words[at]).substr(place.offset));
    if (masked == words[at]) continue;
    words[at] = std::move(masked);
    hidden = true;
  }
  if (!hidden) return false;
  // The kernel lays the words one after the other, each ended by its NUL, and shows that area
  // as it is now. Written back there, whatever is left over becomes NULs; a mask longer than a
  // short password may cut the last words (never leaving any of a password).
  char* const area = argv[0];
  // One past the last word's NUL, measured before anything is written. A hidden password implies a
  // word after the program's name, so argc is at least 2 here.
  char* const end = argv[argc - 1] + std::strlen(argv[argc - 1]) + 1;
  // The words may be moved only if each starts right after the previous one's NUL; otherwise the
  // bytes between them could belong to something else.
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != argv[i - 1] + std::strlen(argv[i - 1]) + 1) {
      // Not laid out by the kernel: each word in its own place, cut to its old length.
      for (int w = 1; w < argc; ++w) {
        const std::size_t room = std::strlen(argv[w]);
        const std::string& word = words[static_cast<std::size_t>(w)];
        // Clearing first leaves no tail of the old value behind a shorter mask. The word's own
        // NUL, at index room, is not touched and still ends it.
        std::memset(argv[w], 0, room);
        std::memcpy(argv[w], word.data(), std::min(room, word.size()));
      }
      return true;
    }
  }
  char* next = area;
  for (int i = 0; i < argc; ++i) {
    const std::string& word = words[static_cast<std::size_t>(i)];
    const auto room = static_cast<std::size_t>(end - next);
    // Once the area is full, the remaining words point at its last NUL and read as empty strings,
    // so each argv entry stays a valid string.
    argv[i] = room > 0 ? next : end - 1;
    if (room == 0) continue;
    // One byte is kept for the NUL: with 5 bytes left, a 7-character word is cut to 4 and next
    // then equals end.
    const std::size_t length = std::min(word.size(), room - 1);
    std::memcpy(next, word.data(), length);
    next[length] = '\0';
    next += length + 1;
  }
  // Masking usually shortens the text, and without this the end of the old words would still show
  // after the new ones.
  std::memset(next, 0, static_cast<std::size_t>(end - next));
  return true;
}

// The name is copied because getenv needs a terminating NUL, which a string_view does not promise.
// A variable set to "" comes back as an empty string, and the parser treats that as unset.
std::optional<std::string> ProcessEnvironment(std::string_view name) {
  // Read on the main thread before any other thread starts.
  const char* value = std::getenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace acesso
