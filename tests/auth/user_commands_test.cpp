/*
 * Runs the user commands in-process through RunUserCommand, with string streams in place of the
 * console, and checks the status, both output texts and the users left in the database. The cases
 * expect status 0 for success, 1 for a command that was refused or failed, and 2 for wrong usage.
 * Runs share nothing but the database file in the directory they are given, so successive runs in
 * a test build on each other. What a command stored is read back through a SqliteUserStore on that
 * file or by a later list command.
 */
#include "auth/user_commands.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>
#include <vector>

#include "auth/sqlite_user_store.h"
#include "tests/auth/temp_dir.h"

namespace acesso {
namespace {

// What one run left behind. The two streams are kept apart so a test can require that errors stay
// out of the normal output.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class UserCommandTest : public ::testing::Test {
 protected:
  // `terminal`: the input is read as typed on a terminal, asked for twice.
  Outcome Run(std::vector<std::string> args, const std::string& input = "", bool terminal = false) {
    return RunIn(dir_.path(), std::move(args), input, terminal);
  }
  // Makes new streams for each run, so input one command leaves unread never reaches the next.
  // Static and given its directory, it also serves tests that need a place other than the
  // fixture's own.
  static Outcome RunIn(const std::filesystem::path& program_dir, std::vector<std::string> args,
                       const std::string& input, bool terminal = false) {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    const int status = RunUserCommand(args, in, out, err, program_dir, terminal);
    return {status, out.str(), err.str()};
  }

  testing::TempDir dir_;
};

TEST_F(UserCommandTest, AddsListsAndRemoves) {
  Outcome added = Run({"add", "maria"}, "s3nha da maria\r\nsegunda linha\n");
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "Usuário \"maria\" criado.\n");
  // The last line counts even when the input ends without a newline.
  EXPECT_EQ(Run({"add", "joão"}, "sem fim de linha").status, 0);

  Outcome listed = Run({"list"});
  EXPECT_EQ(listed.status, 0);
  // maria was added first, yet joão comes first: the list is sorted by name, not by time of
  // creation.
  EXPECT_EQ(listed.out, "joão\nmaria\n");
  {
    // The braces close this store before the next command opens the file.
    SqliteUserStore store(dir_.path() / "acesso.db");
    EXPECT_TRUE(store.Verify("maria", "s3nha da maria")) << "first line, without CR LF";
    EXPECT_TRUE(store.Verify("joão", "sem fim de linha"));
  }

  Outcome removed = Run({"remove", "maria"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Usuário \"maria\" removido.\n");
  EXPECT_EQ(Run({"list"}).out, "joão\n");
}

// The server keeps its store open while the command changes the password: its next login
// takes the new one.
TEST_F(UserCommandTest, PasswdChangesThePasswordSeenByAnOpenStore) {
  ASSERT_EQ(Run({"add", "maria"}, "velha\n").status, 0);
  ASSERT_EQ(Run({"add", "Jos\xC3\xA9"}, "do jose\n").status, 0);
  SqliteUserStore server(dir_.path() / "acesso.db");
  // A login that succeeds before the change is part of the test: if the store remembered it, the
  // old password would still pass below.
  ASSERT_TRUE(server.Verify("maria", "velha"));

  const Outcome changed = Run({"passwd", "maria"}, "n0va senha\r\nsegunda linha\n");
  EXPECT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(changed.out, "Senha do usuário \"maria\" alterada.\n");
  EXPECT_EQ(changed.err, "");
  EXPECT_TRUE(server.Verify("maria", "n0va senha")) << "first line, without CR LF";
  // The same open store must refuse the old password; accepting the new one alone would not show
  // that the old hash was replaced.
  EXPECT_FALSE(server.Verify("maria", "velha"));
  EXPECT_TRUE(server.Verify("Jos\xC3\xA9", "do jose")) << "another user's password stays";

  // Typed in the other normal form: the message names the user as stored.
  const Outcome decomposed = Run({"passwd", "Jose\xCC\x81"}, "outra\n");
  EXPECT_EQ(decomposed.status, 0) << decomposed.err;
  // The name was typed as e plus U+0301 (CC 81) and is printed with the single é (C3 A9) that add
  // stored.
  EXPECT_EQ(decomposed.out, "Senha do usuário \"Jos\xC3\xA9\" alterada.\n");
  EXPECT_TRUE(server.Verify("Jos\xC3\xA9", "outra"));
  EXPECT_EQ(Run({"list"}).out, "Jos\xC3\xA9\nmaria\n") << "no user added or removed";
}

// On a terminal the new password is asked for twice, the prompts on standard error; an
// unknown user is reported before anything is asked.
TEST_F(UserCommandTest, PasswdOnATerminalAsksTwiceAndChangesOnlyWhenBothMatch) {
  ASSERT_EQ(Run({"add", "maria"}, "velha\n").status, 0);
  // `typed` holds all the answers, one per line, and `err` the whole of standard error, prompts
  // included.
  struct Case {
    const char* what;
    std::string name;
    std::string typed;
    int status;
    std::string err;
    std::string password;  // maria's afterwards
  };
  // The cases share one database and run in order. The refused ones come first and expect "velha"
  // to survive; the match comes last because it changes the password. The prompts in `err` show
  // how far each run got: an empty first answer ends it before "Repita a senha", and an unknown
  // user ends it before "Senha".
  const Case kCases[] = {
      {"the two differ", "maria", "nova\noutra\n", 1,
       "Senha: \nRepita a senha: \nErro: as senhas não conferem.\n", "velha"},
      {"empty", "maria", "\n\n", 1, "Senha: \nErro: senha vazia.\n", "velha"},
      {"unknown user", "jose", "nova\nnova\n", 1, "Erro: usuário \"jose\" não encontrado.\n",
       "velha"},
      {"the two match", "maria", "nova\nnova\n", 0, "Senha: \nRepita a senha: \n", "nova"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = Run({"passwd", c.name}, c.typed, /*terminal=*/true);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, c.err);
    // Prompts must not show up here, even on success: standard output carries the result line
    // alone.
    EXPECT_EQ(outcome.out, c.status == 0 ? "Senha do usuário \"maria\" alterada.\n" : "");
    EXPECT_TRUE(SqliteUserStore(dir_.path() / "acesso.db").Verify("maria", c.password));
  }
}

TEST_F(UserCommandTest, ReportsEachFailure) {
  // maria is the user the duplicate case collides with, and the one whose password must survive
  // all the cases.
  ASSERT_EQ(Run({"add", "maria"}, "senha\n").status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;  // its beginning for usage errors
  };
  // An empty line and no input at all both count as an empty password. The 1025 bytes are one over
  // the limit, with the newline not counted; the accepted 1024 is tried at the end of the test. A
  // password given as an argument is a usage error, since it is taken from the input only.
  const Case kCases[] = {
      {{"add", "maria"}, "outra\n", 1, "Erro: o usuário \"maria\" já existe.\n"},
      {{"remove", "jose"}, "", 1, "Erro: usuário \"jose\" não encontrado.\n"},
      {{"add", ""}, "senha\n", 1, "Erro: nome de usuário vazio.\n"},
      {{"remove", ""}, "", 1, "Erro: nome de usuário vazio.\n"},
      {{"passwd", "jose"}, "nova\n", 1, "Erro: usuário \"jose\" não encontrado.\n"},
      {{"passwd", ""}, "nova\n", 1, "Erro: nome de usuário vazio.\n"},
      {{"passwd", "a\xC3"}, "nova\n", 1, "Erro: o nome de usuário não é UTF-8 válido.\n"},
      {{"passwd", "maria"}, "\n", 1, "Erro: senha vazia.\n"},
      {{"passwd", "maria"}, "", 1, "Erro: senha vazia.\n"},
      {{"passwd", "maria"},
       std::string(1025, 'x') + "\n",
       1,
       "Erro: a senha tem mais de 1024 bytes.\n"},
      {{"add", "ana"}, "\n", 1, "Erro: senha vazia.\n"},
      {{"add", "ana"}, "", 1, "Erro: senha vazia.\n"},
      {{"add", "ana"}, std::string(1025, 'x') + "\n", 1, "Erro: a senha tem mais de 1024 bytes.\n"},
      {{}, "", 2, "Uso:\n"},
      {{"add"}, "", 2, "Uso:\n"},
      {{"list", "maria"}, "", 2, "Uso:\n"},
      {{"add", "ana", "senha"}, "", 2, "Uso:\n"},
      {{"passwd"}, "", 2, "Uso:\n"},
      {{"passwd", "maria", "nova"}, "", 2, "Uso:\n"},
      {{"apagar", "maria"}, "", 2, "Uso:\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome outcome = Run(c.args, c.input);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, "");
    // Only the first line of the usage text is pinned, so the rest can change freely; messages
    // with status 1 are compared whole.
    if (c.status == 2) {
      EXPECT_EQ(outcome.err.rfind(c.err, 0), 0u) << outcome.err;
    } else {
      EXPECT_EQ(outcome.err, c.err);
    }
  }
  EXPECT_EQ(Run({"list"}).out, "maria\n") << "nothing changed";
  EXPECT_TRUE(SqliteUserStore(dir_.path() / "acesso.db").Verify("maria", "senha"));
  EXPECT_NE(Run({}).err.find("acesso user passwd NOME"), std::string::npos);
  // Comes after the checks that nothing changed, because it does add a user. It shows that the
  // limit itself, 1024 bytes, is still accepted.
  EXPECT_EQ(Run({"add", "ana"}, std::string(1024, 'x') + "\n").status, 0);
}

TEST_F(UserCommandTest, UnusableDatabaseIsReported) {
  // SQLite creates a missing file but not a missing directory, so opening fails here.
  const Outcome outcome = RunIn(dir_.path() / "nao-existe", {"add", "maria"}, "senha\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err.rfind("Erro: não foi possível abrir o banco de dados: ", 0), 0u)
      << outcome.err;
}

// `--database` handed in by the command line: the program directory's file stays untouched.
TEST_F(UserCommandTest, WorksOnTheDatabaseThePlacesName) {
  // A second directory keeps the named database apart from the default acesso.db, so that a
  // command using the wrong one is noticed.
  testing::TempDir elsewhere;
  const std::filesystem::path file = elsewhere.path() / "usuarios.db";
  // The path follows the "sqlite:" prefix; the second member stays empty.
  const CredentialPlaces places{"sqlite:" + file.string(), {}};
  std::istringstream in("senha\n");
  std::ostringstream out;
  std::ostringstream err;
  // Called directly because RunIn has no parameter for places.
  ASSERT_EQ(RunUserCommand(std::vector<std::string>{"add", "maria"}, in, out, err, dir_.path(),
                           false, places),
            0)
      << err.str();
  EXPECT_TRUE(SqliteUserStore(file).Verify("maria", "senha"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "acesso.db"));

  // A new stream, since `out` already holds the message from add.
  std::ostringstream listed;
  EXPECT_EQ(
      RunUserCommand(std::vector<std::string>{"list"}, in, listed, err, dir_.path(), false, places),
      0);
  EXPECT_EQ(listed.str(), "maria\n");
}

TEST_F(UserCommandTest, AcceptsOnlyWellFormedNames) {
  // Either `error` or `stored` is filled in, and an empty `error` is what selects the checks for
  // an accepted name.
  struct Case {
    const char* what;
    std::string name;
    std::string error;   // empty: accepted
    std::string stored;  // as listed, when accepted
  };
  const std::string e_acute = "\xC3\xA9";
  std::string longest;
  for (int i = 0; i < 64; ++i) longest += e_acute;  // 64 code points, 128 bytes
  // The limit applies to code points after composition, not to bytes: 63 letters plus e and U+0301
  // are 65 code points as typed but 64 once composed, and pass. Blanks are refused only at the
  // ends, and there the Unicode ones count too, such as U+00A0 and U+3000. The last literal is
  // split because the a of "ana" is a hex digit and would join the escape before it.
  const Case kCases[] = {
      {"decomposed", "Jose\xCC\x81", "", "Jos\xC3\xA9"},
      {"inner blank", "ana maria", "", "ana maria"},
      {"64 code points", longest, "", longest},
      {"65 code points", longest + "a", "o nome de usuário tem mais de 64 caracteres.", ""},
      {"64 once composed", std::string(63, 'a') + "e\xCC\x81", "", std::string(63, 'a') + e_acute},
      {"lone lead byte", "Jos\xC3", "o nome de usuário não é UTF-8 válido.", ""},
      {"overlong slash", "a\xC0\xAF", "o nome de usuário não é UTF-8 válido.", ""},
      {"surrogate", "a\xED\xA0\x80", "o nome de usuário não é UTF-8 válido.", ""},
      {"tab", "ana\tmaria", "o nome de usuário contém um caractere de controle.", ""},
      {"escape", "ana\x1B[2J", "o nome de usuário contém um caractere de controle.", ""},
      {"DEL", "ana\x7F", "o nome de usuário contém um caractere de controle.", ""},
      {"C1 NEL", "ana\xC2\x85maria", "o nome de usuário contém um caractere de controle.", ""},
      {"leading blank", " ana", "o nome de usuário começa ou termina com espaço.", ""},
      {"trailing blank", "ana ", "o nome de usuário começa ou termina com espaço.", ""},
      {"trailing no-break space", "ana\xC2\xA0", "o nome de usuário começa ou termina com espaço.",
       ""},
      {"ideographic space first",
       "\xE3\x80\x80"
       "ana",
       "o nome de usuário começa ou termina com espaço.", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A directory for each case, so the list shows this case's name or nothing.
    testing::TempDir dir;
    const Outcome added = RunIn(dir.path(), {"add", c.name}, "senha\n");
    const Outcome listed = RunIn(dir.path(), {"list"}, "");
    if (c.error.empty()) {
      EXPECT_EQ(added.status, 0) << added.err;
      EXPECT_EQ(added.out, "Usuário \"" + c.stored + "\" criado.\n");
      EXPECT_EQ(listed.out, c.stored + "\n");
      SqliteUserStore store(dir.path() / "acesso.db");
      // Both spellings must log in, so Verify has to bring the typed name to its stored form just
      // as add did.
      EXPECT_TRUE(store.Verify(c.name, "senha")) << "as typed";
      EXPECT_TRUE(store.Verify(c.stored, "senha")) << "as stored";
    } else {
      EXPECT_EQ(added.status, 1);
      EXPECT_EQ(added.out, "");
      EXPECT_EQ(added.err, "Erro: " + c.error + "\n");
      EXPECT_EQ(listed.out, "") << "nothing stored";
    }
  }
}

TEST_F(UserCommandTest, SecondFormOfANameIsTheSameUser) {
  ASSERT_EQ(Run({"add", "Jos\xC3\xA9"}, "senha\n").status, 0);
  const Outcome again = Run({"add", "Jose\xCC\x81"}, "outra\n");
  EXPECT_EQ(again.status, 1);
  // The message shows the composed name already in the table, not the decomposed one just typed.
  EXPECT_EQ(again.err, "Erro: o usuário \"Jos\xC3\xA9\" já existe.\n");
  // No row holds these bytes; remove finds the user by the composed form.
  const Outcome removed = Run({"remove", "Jose\xCC\x81"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(Run({"list"}).out, "");
}

// Names written by an earlier version, which checked nothing, straight into the table.
TEST_F(UserCommandTest, ListShowsOldNamesSafelyAndRemoveTakesThemAsStored) {
  ASSERT_EQ(Run({"list"}).status, 0);  // creates the database
  // A terminal would obey these bytes: ESC ] 0 ; starts a command that sets the window title, and
  // BEL ends it.
  const std::string kEscape = "mal\x1B]0;dono\x07";
  const std::string kDecomposed = "Jose\xCC\x81";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / "acesso.db").c_str(), &db), SQLITE_OK);
  for (const std::string& name : {kEscape, kDecomposed}) {
    sqlite3_stmt* insert = nullptr;
    // Written with raw SQL because add would refuse the first name and compose the second. The
    // hash can be any text, as no password is checked here.
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO users VALUES (?1, 'x')", -1, &insert, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(insert, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
  }
  sqlite3_close(db);

  // J sorts before m. The decomposed name is valid text and is printed as it is, while ESC and BEL
  // become visible escapes.
  EXPECT_EQ(Run({"list"}).out, kDecomposed + "\nmal\\x1B]0;dono\\x07\n");
  // The argument is the raw name, not the escaped form from the list. The rule against control
  // characters must not stop remove, or such a row could never be deleted by command.
  const Outcome removed = Run({"remove", kEscape});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Usuário \"mal\\x1B]0;dono\\x07\" removido.\n");
  // This row is stored decomposed, so looking up the composed form alone would miss it. In the
  // test before, the same argument had to reach a composed row, so remove has to handle both.
  EXPECT_EQ(Run({"remove", kDecomposed}).status, 0);
  EXPECT_EQ(Run({"list"}).out, "");
}

}  // namespace
}  // namespace acesso
