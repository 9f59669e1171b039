#include "auth/user_commands.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "auth/user_store.h"
#include "tests/auth/temp_dir.h"

namespace acesso {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class UserCommandTest : public ::testing::Test {
 protected:
  Outcome Run(std::vector<std::string> args, const std::string& input = "") {
    return RunIn(dir_.path(), std::move(args), input);
  }
  static Outcome RunIn(const std::filesystem::path& program_dir, std::vector<std::string> args,
                       const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    const int status = RunUserCommand(args, in, out, err, program_dir, false);
    return {status, out.str(), err.str()};
  }

  testing::TempDir dir_;
};

TEST_F(UserCommandTest, AddsListsAndRemoves) {
  Outcome added = Run({"add", "maria"}, "s3nha da maria\r\nsegunda linha\n");
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "Usuário \"maria\" criado.\n");
  EXPECT_EQ(Run({"add", "joão"}, "sem fim de linha").status, 0);

  Outcome listed = Run({"list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "joão\nmaria\n");
  {
    UserStore store(dir_.path() / "acesso.db");
    EXPECT_TRUE(store.Verify("maria", "s3nha da maria")) << "first line, without CR LF";
    EXPECT_TRUE(store.Verify("joão", "sem fim de linha"));
  }

  Outcome removed = Run({"remove", "maria"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Usuário \"maria\" removido.\n");
  EXPECT_EQ(Run({"list"}).out, "joão\n");
}

TEST_F(UserCommandTest, ReportsEachFailure) {
  ASSERT_EQ(Run({"add", "maria"}, "senha\n").status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;  // its beginning for usage errors
  };
  const Case kCases[] = {
      {{"add", "maria"}, "outra\n", 1, "Erro: o usuário \"maria\" já existe.\n"},
      {{"remove", "jose"}, "", 1, "Erro: usuário \"jose\" não encontrado.\n"},
      {{"add", ""}, "senha\n", 1, "Erro: nome de usuário vazio.\n"},
      {{"remove", ""}, "", 1, "Erro: nome de usuário vazio.\n"},
      {{"add", "ana"}, "\n", 1, "Erro: senha vazia.\n"},
      {{"add", "ana"}, "", 1, "Erro: senha vazia.\n"},
      {{"add", "ana"}, std::string(1025, 'x') + "\n", 1, "Erro: a senha tem mais de 1024 bytes.\n"},
      {{}, "", 2, "Uso:\n"},
      {{"add"}, "", 2, "Uso:\n"},
      {{"list", "maria"}, "", 2, "Uso:\n"},
      {{"add", "ana", "senha"}, "", 2, "Uso:\n"},
      {{"apagar", "maria"}, "", 2, "Uso:\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome outcome = Run(c.args, c.input);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, "");
    if (c.status == 2) {
      EXPECT_EQ(outcome.err.rfind(c.err, 0), 0u) << outcome.err;
    } else {
      EXPECT_EQ(outcome.err, c.err);
    }
  }
  EXPECT_EQ(Run({"list"}).out, "maria\n") << "nothing changed";
  EXPECT_EQ(Run({"add", "ana"}, std::string(1024, 'x') + "\n").status, 0);
}

TEST_F(UserCommandTest, UnusableDatabaseIsReported) {
  const Outcome outcome = RunIn(dir_.path() / "nao-existe", {"add", "maria"}, "senha\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err.rfind("Erro: não foi possível abrir o banco de dados: ", 0), 0u)
      << outcome.err;
}

}  // namespace
}  // namespace acesso
