/*
 * Table-driven tests run the command-line parser, the usage text and the masking of database
 * passwords in argv. Parse feeds the parser a word list and a map in place of the process
 * environment, and returns either accepted options or a refusal. The places of database URLs that
 * the parser records then go to HideDatabasePasswords, which rewrites the argument words;
 * ArgumentArea builds the memory before that call and Joined the bytes expected after it. Parse
 * takes the words without the program's name, so recorded places count from the word after
 * argv[0].
 */
#include "host/command_line.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace acesso {
namespace {

using Mode = ProgramOptions::Mode;
using Environment = std::map<std::string, std::string, std::less<>>;

// Refusal cases also append a file name to this path, to try --dir with something other than a
// directory.
const std::string kDir = ACESSO_SOURCE_DIR;  // a directory that exists

// The lookup handed to the parser reads the map, not the real environment. It holds env by
// reference, so it must not be kept beyond the call: a defaulted env is gone once the caller's
// full expression ends.
std::variant<ProgramOptions, UsageError> Parse(const std::vector<std::string>& args,
                                               const Environment& env = {}) {
  return ParseProgramOptions(args, [&env](std::string_view name) -> std::optional<std::string> {
    // The map's std::less<> lets find take a string_view directly, with no temporary string.
    const auto it = env.find(name);
    // Missing and empty stay distinct here: a variable mapped to "" reaches the parser as an empty
    // string, and the parser has to treat it as not set.
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Accepted input, checked field by field. The rows fix the precedence: a value on the command line
// beats the variable, a variable fills what the command line leaves out, and the last of a
// repeated --port counts, so 80 then 65535 gives 65535.
TEST(ProgramOptions, ReadsTheCommandLineThenTheEnvironment) {
  using Proxies = std::optional<std::vector<std::string>>;
  // Rows are filled by position and may stop early, leaving the rest at their defaults. A new
  // field belongs at the end; put in the middle, it would shift the values of the rows below.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Environment env;
    Mode mode;
    std::optional<std::filesystem::path> dir = {};
    // Empty when neither source gives a port. The rows include 1 and 65535, the ends of the
    // accepted range.
    std::optional<int> port = {};
    // An unset name is the empty string. The row "values after =" uses 16 characters, the longest
    // name accepted; the refusal table has one of 17.
    std::string instance = {};
    std::string database = {};
    // Unlike the port, instance, bind, access log and metrics variables, ACESSO_KEY_FILE still
    // counts for a user command.
    std::filesystem::path key_file = {};
    // Empty when neither source names a proxy. Each --trusted-proxy adds one address, while the
    // variable is a list split at commas and spaces with empty pieces dropped, so a trailing ",,"
    // adds nothing. The command line replaces the variable's whole list: one option against two
    // listed addresses leaves one.
    Proxies proxies = {};
    // The words after "user" with the options and their values taken out: user add --dir D maria
    // --database=U leaves add, maria. After "--" a word is an argument even if it begins with
    // dashes, so --odd is kept.
    std::vector<std::string> user_args = {};
    std::optional<std::string> bind = {};
    // A lone "-" is accepted as a value, not mistaken for an option.
    std::optional<std::string> access_log = {};
    // Port 0 is accepted here, though --port refuses it.
    std::optional<std::string> metrics = {};
  };
  const Case kCases[] = {
      {"nothing: every setting left to port.ini and the definition", {}, {}, Mode::kServer},
      {"every option",
       {"--dir",           kDir,       "--port",          "9000",
        "--instance",      "a1",       "--database",      "sqlite:/x/u.db",
        "--key-file",      "/x/k",     "--trusted-proxy", "10.0.0.1",
        "--trusted-proxy", "10.0.0.2", "--bind",          "127.0.0.1",
        "--access-log",    "-",        "--metrics",       "127.0.0.1:9100"},
       {},
       Mode::kServer,
       kDir,
       9000,
       "a1",
       "sqlite:/x/u.db",
       "/x/k",
       Proxies{{"10.0.0.1", "10.0.0.2"}},
       {},
       "127.0.0.1",
       "-",
       "127.0.0.1:9100"},
      {"values after =",
       {"--port=1", "--instance=abcdefghij012345"},
       {},
       Mode::kServer,
       {},
       1,
       "abcdefghij012345"},
      {"the last of a repeated option",
       {"--port", "80", "--port", "65535"},
       {},
       Mode::kServer,
       {},
       65535},
      {"every variable",
       {},
       {{"ACESSO_DIR", kDir},
        {"ACESSO_PORT", "8080"},
        {"ACESSO_INSTANCE", "b2"},
        {"ACESSO_DATABASE", "sqlite:e.db"},
        {"ACESSO_KEY_FILE", "e.key"},
        {"ACESSO_TRUSTED_PROXIES", "10.0.0.3, 10.0.0.4 10.0.0.5,,"},
        {"ACESSO_BIND", "10.0.0.7"},
        {"ACESSO_ACCESS_LOG", "/var/log/acesso/access.log"},
        {"ACESSO_METRICS", "10.0.0.7:0"}},
       Mode::kServer,
       kDir,
       8080,
       "b2",
       "sqlite:e.db",
       "e.key",
       Proxies{{"10.0.0.3", "10.0.0.4", "10.0.0.5"}},
       {},
       "10.0.0.7",
       "/var/log/acesso/access.log",
       "10.0.0.7:0"},
      {"the command line over the environment",
       {"--port", "9001", "--instance", "cli", "--trusted-proxy", "10.0.0.9", "--bind=127.0.0.2",
        "--access-log=a.log", "--metrics=127.0.0.2:9100"},
       {{"ACESSO_PORT", "8080"},
        {"ACESSO_INSTANCE", "env"},
        {"ACESSO_TRUSTED_PROXIES", "10.0.0.3,10.0.0.4"},
        {"ACESSO_KEY_FILE", "e.key"},
        {"ACESSO_BIND", "10.0.0.7"},
        {"ACESSO_ACCESS_LOG", "e.log"},
        {"ACESSO_METRICS", "10.0.0.7:9100"}},
       Mode::kServer,
       {},
       9001,
       "cli",
       "",
       "e.key",
       Proxies{{"10.0.0.9"}},
       {},
       "127.0.0.2",
       "a.log",
       "127.0.0.2:9100"},
      {"an empty variable is not set",
       {},
       {{"ACESSO_PORT", ""}, {"ACESSO_INSTANCE", ""}},
       Mode::kServer},
      {"user command with its options anywhere",
       {"user", "add", "--dir", kDir, "maria", "--database=sqlite:/u.db"},
       {},
       Mode::kUser,
       kDir,
       {},
       "",
       "sqlite:/u.db",
       {},
       {},
       {"add", "maria"}},
      {"user command ignores the server's variables",
       {"user", "list"},
       {{"ACESSO_PORT", "not a port"},
        {"ACESSO_INSTANCE", "BAD"},
        {"ACESSO_BIND", "nowhere"},
        {"ACESSO_ACCESS_LOG", "a.log"},
        {"ACESSO_METRICS", "nowhere"},
        {"ACESSO_KEY_FILE", "k"}},
       Mode::kUser,
       {},
       {},
       "",
       "",
       "k",
       {},
       {"list"}},
      {"-- ends the options",
       {"user", "add", "--", "--odd"},
       {},
       Mode::kUser,
       {},
       {},
       "",
       "",
       {},
       {},
       {"add", "--odd"}},
      {"--help wins over a bad option", {"--bogus", "--help"}, {{"ACESSO_PORT", "x"}}, Mode::kHelp},
      {"-h", {"-h"}, {}, Mode::kHelp},
      {"--version", {"--port", "0", "--version"}, {}, Mode::kVersion},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto parsed = Parse(c.args, c.env);
    const auto* options = std::get_if<ProgramOptions>(&parsed);
    // The message is evaluated only when the assertion fails, that is, when the variant holds a
    // UsageError; std::get would throw otherwise.
    ASSERT_NE(options, nullptr) << std::get<UsageError>(parsed).reason;
    EXPECT_EQ(options->mode, c.mode);
    // Help and version win over input that would otherwise be refused, such as --port 0, so only
    // the mode is compared.
    if (c.mode == Mode::kHelp || c.mode == Mode::kVersion) continue;
    EXPECT_EQ(options->dir, c.dir);
    EXPECT_EQ(options->port, c.port);
    EXPECT_EQ(options->instance, c.instance);
    EXPECT_EQ(options->places.database, c.database);
    EXPECT_EQ(options->places.key_file, c.key_file);
    EXPECT_EQ(options->trusted_proxies, c.proxies);
    EXPECT_EQ(options->user_args, c.user_args);
    EXPECT_EQ(options->bind, c.bind);
    EXPECT_EQ(options->access_log, c.access_log);
    EXPECT_EQ(options->metrics, c.metrics);
  }
}

// Refused input, with the full text compared. For a bad value the message begins with its source,
// so a bad port reads --port or ACESSO_PORT according to where it came from.
TEST(ProgramOptions, RefusesWithOneLineNamingTheOptionOrVariable) {
  struct Case {
    std::vector<std::string> args;
    // For a user command the server's options are refused on the command line, while the same
    // settings in variables are ignored, as the accepted table shows.
    Environment env;
    // A newline in a quoted value appears as "?", which keeps the reason on one line, and
    // --bogus=1 is named without its value.
    std::string reason;
  };
  // Several rows sit just outside a limit: 0 and 65536 for --port, 65536 for the metrics port, 17
  // characters for an instance name. "-1" after --port is read as its value and fails as a number,
  // not as an unknown option.
  const Case kCases[] = {
      {{"--bogus"}, {}, "unknown option \"--bogus\""},
      {{"--bogus=1"}, {}, "unknown option \"--bogus\""},
      {{"-p", "80"}, {}, "unknown option \"-p\""},
      {{"serve"}, {}, "unexpected argument \"serve\""},
      {{"--port"}, {}, "--port needs a value"},
      {{"--port="}, {}, "--port needs a value"},
      {{"--port", "0"}, {}, "--port: \"0\" is not a port number (1 to 65535)"},
      {{"--port", "65536"}, {}, "--port: \"65536\" is not a port number (1 to 65535)"},
      {{"--port", "80x"}, {}, "--port: \"80x\" is not a port number (1 to 65535)"},
      {{"--port", "-1"}, {}, "--port: \"-1\" is not a port number (1 to 65535)"},
      {{"--instance", "Web1"},
       {},
       "--instance: \"Web1\" is not an instance name (1 to 16 of a-z "
       "and 0-9)"},
      {{"--instance", "a.b"},
       {},
       "--instance: \"a.b\" is not an instance name (1 to 16 of a-z "
       "and 0-9)"},
      {{"--instance", "abcdefghij0123456"},
       {},
       "--instance: \"abcdefghij0123456\" is not an "
       "instance name (1 to 16 of a-z and 0-9)"},
      {{"--instance", "a\nb"},
       {},
       "--instance: \"a?b\" is not an instance name (1 to 16 of a-z "
       "and 0-9)"},
      {{"--trusted-proxy", "10.0.0"}, {}, "--trusted-proxy: \"10.0.0\" is not an IPv4 address"},
      {{"--bind", "localhost"}, {}, "--bind: \"localhost\" is not an IPv4 address"},
      {{"--bind", "127.0.0.256"}, {}, "--bind: \"127.0.0.256\" is not an IPv4 address"},
      {{}, {{"ACESSO_BIND", "::1"}}, "ACESSO_BIND: \"::1\" is not an IPv4 address"},
      {{"user", "list", "--bind", "127.0.0.1"}, {}, "--bind does not apply to the user commands"},
      {{"--metrics", "9100"}, {}, "--metrics: \"9100\" is not IPv4:PORT (port 0 to 65535)"},
      {{"--metrics", "127.0.0.1:65536"},
       {},
       "--metrics: \"127.0.0.1:65536\" is not IPv4:PORT (port 0 to 65535)"},
      {{},
       {{"ACESSO_METRICS", "localhost:9100"}},
       "ACESSO_METRICS: \"localhost:9100\" is not IPv4:PORT (port 0 to 65535)"},
      {{"user", "list", "--metrics", "127.0.0.1:9100"},
       {},
       "--metrics does not apply to the user commands"},
      {{"--trusted-proxy", "proxy.local"},
       {},
       "--trusted-proxy: \"proxy.local\" is not an IPv4 address"},
      {{"--dir", "/nonexistent-acesso-dir"},
       {},
       "--dir: \"/nonexistent-acesso-dir\" is not a directory"},
      {{"--dir", kDir + "/CMakeLists.txt"},
       {},
       "--dir: \"" + kDir + "/CMakeLists.txt\" is not a directory"},
      {{}, {{"ACESSO_PORT", "99999"}}, "ACESSO_PORT: \"99999\" is not a port number (1 to 65535)"},
      {{},
       {{"ACESSO_INSTANCE", "UPPER"}},
       "ACESSO_INSTANCE: \"UPPER\" is not an instance name (1 to 16 of a-z and 0-9)"},
      {{},
       {{"ACESSO_TRUSTED_PROXIES", "10.0.0.1;10.0.0.2"}},
       "ACESSO_TRUSTED_PROXIES: \"10.0.0.1;10.0.0.2\" is not an IPv4 address"},
      {{},
       {{"ACESSO_DIR", "/nonexistent-acesso-dir"}},
       "ACESSO_DIR: \"/nonexistent-acesso-dir\" is not a directory"},
      {{"user", "list", "--port", "9000"}, {}, "--port does not apply to the user commands"},
      {{"user", "list", "--instance", "a"}, {}, "--instance does not apply to the user commands"},
      {{"--access-log"}, {}, "--access-log needs a value"},
      {{"user", "list", "--access-log", "-"},
       {},
       "--access-log does not apply to the user commands"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reason);
    const auto parsed = Parse(c.args, c.env);
    const auto* error = std::get_if<UsageError>(&parsed);
    // Stops here if the input was accepted, before the null pointer is read.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->reason, c.reason);
    // Checked apart from the exact text, so that an expected reason that itself held a newline
    // would still fail.
    EXPECT_EQ(error->reason.find('\n'), std::string::npos);
  }
}

TEST(ProgramOptions, ADatabaseUrlIsNeverShownInARefusal) {
  const std::string kUrl = "postgresql://acesso:s3cret@db/acesso";
  // Port 0 forces a refusal although the URL itself is acceptable, and the whole reason is then
  // searched for the password.
  const auto parsed = Parse({"--database", kUrl, "--port", "0"});
  const auto* error = std::get_if<UsageError>(&parsed);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->reason.find("s3cret"), std::string::npos) << error->reason;
}

// Every word that the parser takes as a --database value, and only those, is found again to
// hide its password.
TEST(ProgramOptions, RecordsWhereTheCommandLineWroteEachDatabaseUrl) {
  const std::string kUrl = "postgresql://acesso:s3cret@db/acesso";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Environment env;
    // Each place is an index into args and the offset in that word where the URL begins.
    // "--database=" has 11 characters, so a URL after it starts at 11, and one in a word of its
    // own at 0.
    std::vector<ArgumentPlace> places;
  };
  // In the row with --key-file, word 1 reads --database but is the value of --key-file; word 2 is
  // the real option and word 3 its URL. A search for the option's text alone would pick the wrong
  // word.
  const Case kCases[] = {
      {"the next word", {"--port", "9000", "--database", kUrl}, {}, {{3, 0}}},
      {"after =", {"--database=" + kUrl}, {}, {{0, 11}}},
      {"given twice, for a user command",
       {"user", "list", "--database", kUrl, "--database=sqlite:x"},
       {},
       {{3, 0}, {4, 11}}},
      {"a word taken as another option's value is none",
       {"--key-file", "--database", "--database", kUrl},
       {},
       {{3, 0}}},
      {"the variable is not on the command line", {}, {{"ACESSO_DATABASE", kUrl}}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto parsed = Parse(c.args, c.env);
    const auto* options = std::get_if<ProgramOptions>(&parsed);
    ASSERT_NE(options, nullptr) << std::get<UsageError>(parsed).reason;
    // The order counts too: places follow the words from left to right.
    EXPECT_EQ(options->database_arguments, c.places);
  }
}

// An argument list laid out as the kernel lays it: the words one after the other in one area,
// each ended by its NUL.
class ArgumentArea {
 public:
  // Pointers are taken once the area is complete, since an append may move the string's buffer.
  // For the same reason a copy of this object would still point into the original's area.
  explicit ArgumentArea(const std::vector<std::string>& words) {
    for (const std::string& word : words) area_.append(word).push_back('\0');
    // Every word ends with a NUL, so find succeeds, and the loop stops when the step past the last
    // NUL reaches size(). For "ab" and "c" the area has 5 bytes and the starts are 0 and 3.
    for (std::size_t at = 0; at < area_.size(); at = area_.find('\0', at) + 1) {
      argv_.push_back(area_.data() + at);
    }
  }
  int argc() const { return static_cast<int>(argv_.size()); }
  // Writable, because the code under test changes the bytes and also moves the pointers to the new
  // starts.
  char** argv() { return argv_.data(); }
  // The area as /proc/PID/cmdline shows it.
  const std::string& Shown() const { return area_; }
  // Follows the current pointers and reads each word up to its NUL, so it reveals a pointer left
  // at an old start, which Shown cannot.
  std::vector<std::string> Words() const { return {argv_.begin(), argv_.end()}; }

 private:
  std::string area_;
  std::vector<char*> argv_;
};

// Gives the expected bytes at the area's fixed size: words that became shorter are followed by
// NULs, and whatever goes beyond the size is cut.
std::string Joined(const std::vector<std::string>& words, std::size_t size) {
  std::string area;
  for (const std::string& word : words) area.append(word).push_back('\0');
  area.resize(size, '\0');
  return area;
}

// Parse records the places, HideDatabasePasswords rewrites the area, and both views of it are
// compared. In the first row masks of 3 characters replace passwords of 12 and 11, so the later
// words move up 9 + 8 = 17 bytes and 17 extra NULs follow the last one.
TEST(HideDatabasePasswords, RewritesTheArgumentAreaWithEveryPasswordMasked) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program's name
    // The last row's URL has 18 characters and would have 20 once masked. The area cannot grow, so
    // the final two, "@h", are lost.
    std::vector<std::string> shown;
    // The expected return value: true when something was masked, false when the URL holds no
    // password.
    bool hidden;
  };
  const Case kCases[] = {
      {"user information and parameter, then more words",
       {"--database", "postgresql://acesso:s3cret-longo@db:5432/acesso?password=outra-senha",
        "--port", "9000"},
       {"--database", "postgresql://acesso:***@db:5432/acesso?password=***", "--port", "9000"},
       true},
      {"after =, in a user command",
       {"user", "list", "--database=postgres://u:p%40ss@h/db"},
       {"user", "list", "--database=postgres://u:***@h/db"},
       true},
      {"no password: nothing changes",
       {"--database", "postgresql://acesso@db/acesso", "--port", "9000"},
       {"--database", "postgresql://acesso@db/acesso", "--port", "9000"},
       false},
      // The mask is longer than the password: the last word is cut, with none of it left.
      {"a password shorter than its mask",
       {"--database", "postgresql://u:a@h"},
       {"--database", "postgresql://u:***"},
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // argv[0] is the program's name, while Parse gets the words without it; place n is therefore
    // argv[n + 1].
    std::vector<std::string> words = {"/usr/bin/acesso"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    ArgumentArea area(words);
    const std::size_t size = area.Shown().size();
    const auto parsed = Parse(c.args);
    // std::get below would throw on a refusal, so the test ends here instead.
    ASSERT_TRUE(std::holds_alternative<ProgramOptions>(parsed));
    EXPECT_EQ(HideDatabasePasswords(area.argc(), area.argv(),
                                    std::get<ProgramOptions>(parsed).database_arguments),
              c.hidden);
    std::vector<std::string> shown = {"/usr/bin/acesso"};
    shown.insert(shown.end(), c.shown.begin(), c.shown.end());
    // Covers the bytes after the last word as well: remains of the longer old text would show up
    // here, though not in Words.
    EXPECT_EQ(area.Shown(), Joined(shown, size));
    EXPECT_EQ(area.Words(), shown) << "argv points at the words as rewritten";
  }
}

// Words that are not one area (never so from the kernel) are each masked in their own place.
TEST(HideDatabasePasswords, WordsApartAreMaskedInPlace) {
  // Separate strings, each with its own buffer, so a word cannot move up into the space of the one
  // before it.
  std::string name = "acesso";
  std::string option = "--database";
  std::string url = "postgresql://acesso:s3cret-longo@db/acesso";
  char* argv[] = {name.data(), option.data(), url.data(), nullptr};
  // Word 1 after the program's name, which is argv[2].
  const ArgumentPlace places[] = {{1, 0}};
  EXPECT_TRUE(HideDatabasePasswords(3, argv, places));
  EXPECT_EQ(std::string(argv[2]), "postgresql://acesso:***@db/acesso");
  // url keeps its old length, so this also searches the bytes behind the NUL that now ends the
  // shorter text.
  EXPECT_EQ(url.find("s3cret"), std::string::npos);
  EXPECT_EQ(std::string(argv[1]), "--database");
}

// Fails when an option, variable, signal or user command listed here drops out of the help text.
// Matching is by substring, so "--metrics ADDR:PORT" also fixes how the value is written.
TEST(ProgramOptions, UsageNamesEveryOptionAndItsVariable) {
  const std::string usage = ProgramUsage();
  for (const char* word : {"--dir",
                           "ACESSO_DIR",
                           "--port",
                           "ACESSO_PORT",
                           "--bind",
                           "ACESSO_BIND",
                           "--instance",
                           "ACESSO_INSTANCE",
                           "--database",
                           "ACESSO_DATABASE",
                           "--key-file",
                           "ACESSO_KEY_FILE",
                           "--trusted-proxy",
                           "ACESSO_TRUSTED_PROXIES",
                           "--access-log",
                           "ACESSO_ACCESS_LOG",
                           "SIGUSR2",
                           "--metrics ADDR:PORT",
                           "ACESSO_METRICS",
                           "--help",
                           "--version",
                           "user add NAME",
                           "user passwd NAME",
                           "user remove NAME",
                           "user list",
                           "SIGUSR1",
                           "~/.pgpass",
                           "PGPASSFILE"}) {
    SCOPED_TRACE(word);
    EXPECT_NE(usage.find(word), std::string::npos);
  }
  std::size_t start = 0;
  // The condition sets end, so each pass measures one line without its newline. A line of exactly
  // 100 bytes passes and one of 101 fails.
  for (std::size_t end; (end = usage.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 100u) << usage.substr(start, end - start);
  }
}

}  // namespace
}  // namespace acesso
