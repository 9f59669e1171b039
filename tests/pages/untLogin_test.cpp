#include "pages/untLogin.h"

#include <gtest/gtest.h>

#include "platform/text/escape.h"
#include "tests/pages/page_fixture.h"

namespace acesso::test {
namespace {

constexpr std::string_view kEmptyField = "É necessário especificar Usuário e Senha!";
constexpr std::string_view kRefused = "Usuário ou senha inválidos!";

// The alert literal as the page's start-up script carries it.
bool HasAlert(const TWebResponse& page, std::string_view text) {
  return page.Content.find(JsStringLiteral(text)) != std::string::npos;
}

class LoginPage : public PageTest {};

TEST_F(LoginPage, FillsItselfFromTheRememberedCookies) {
  const std::string sealed = stored_->SealPassword("s3nha; =+%");
  struct Case {
    std::string cookie;
    std::string usuario, senha;
    bool lembrar;
  };
  const Case kCases[] = {
      {"", "", "", false},
      {"usr=maria", "maria", "", true},
      {"pwd=" + sealed, "", "s3nha; =+%", true},
      {"usr=", "", "", false},                      // an empty value is absent
      {"USR=Jo%E3o; usr=maria", "João", "", true},  // the first name, any case
      {"usr=S%E3o+Paulo; pwd=" + sealed, "São Paulo", "s3nha; =+%", true},
      {"pwd=" + sealed.substr(0, sealed.size() - 2) + "AA", "", "", false},  // tampered
      {"pwd=not-a-sealed-value", "", "", false},
      {"theme=dark; usr=a%zz%4", "a%zz%4", "", true},  // a stray "%" is literal
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cookie);
    TWebResponse page;
    Start(c.cookie, &page);
    EXPECT_EQ(InputValue(page.Content, "edtUsuario"), c.usuario);
    EXPECT_EQ(InputValue(page.Content, "edtSenha"), c.senha);
    EXPECT_EQ(IsChecked(page.Content, "ckbLembrarSenha"), c.lembrar);
  }
}

TEST_F(LoginPage, EntrarWithAnEmptyFieldShowsTheMessageAndKeepsTheTypedValues) {
  struct Case {
    std::string_view usuario, senha;
  };
  constexpr Case kCases[] = {{"", ""}, {"maria", ""}, {"", "s3nha certa"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.usuario) + "/" + std::string(c.senha));
    const std::string id = Start();
    const TWebResponse page = Entrar(id, c.usuario, c.senha, /*lembrar=*/true);
    EXPECT_EQ(HiddenField(page.Content, "IW_FormClass"), "TfrmLogin");
    EXPECT_TRUE(HasAlert(page, kEmptyField));
    EXPECT_EQ(InputValue(page.Content, "edtUsuario"), c.usuario);
    EXPECT_EQ(InputValue(page.Content, "edtSenha"), c.senha);
    EXPECT_TRUE(SetCookies(page).empty());
    // The message shows once: the next response of the page does not repeat it.
    const TWebResponse next = Submit(id, "", {{"edtUsuario", "x"}});
    EXPECT_FALSE(HasAlert(next, kEmptyField));
  }
}

TEST_F(LoginPage, EntrarWithARefusedPairStaysWithoutCookies) {
  struct Case {
    std::string_view usuario, senha;
  };
  // Blanks count as characters, so blank fields reach the credential check.
  constexpr Case kCases[] = {
      {"maria", "errada"}, {"ninguem", "s3nha certa"}, {"   ", "   "}, {"maria ", "s3nha certa"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.usuario) + "/" + std::string(c.senha));
    const std::string id = Start();
    const TWebResponse page = Entrar(id, c.usuario, c.senha, /*lembrar=*/true);
    EXPECT_EQ(HiddenField(page.Content, "IW_FormClass"), "TfrmLogin");
    EXPECT_TRUE(HasAlert(page, kRefused));
    EXPECT_FALSE(HasAlert(page, kEmptyField));
    EXPECT_TRUE(SetCookies(page).empty());
  }
}

TEST_F(LoginPage, AcceptedPairWithTheBoxClearShowsHomeAndSetsNoCookie) {
  const std::string id = Start();
  const TWebResponse page = Entrar(id, kUser, kPassword, /*lembrar=*/false);
  EXPECT_EQ(HiddenField(page.Content, "IW_FormClass"), "TfrmHome");
  EXPECT_TRUE(SetCookies(page).empty());
}

TEST_F(LoginPage, AcceptedPairWithTheBoxTickedSetsPwdThenUsr) {
  const std::string id = Start();
  const TWebResponse page = Entrar(id, kUser, kPassword, /*lembrar=*/true);
  EXPECT_EQ(HiddenField(page.Content, "IW_FormClass"), "TfrmHome");
  const std::vector<std::string> cookies = SetCookies(page);
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[1], "usr=maria; path=/");
  const std::string_view pwd = cookies[0];
  const std::string_view kPrefix = "pwd=", kSuffix = "; path=/; HttpOnly; SameSite=Lax";
  ASSERT_TRUE(pwd.starts_with(kPrefix) && pwd.ends_with(kSuffix)) << pwd;
  const std::string_view sealed =
      pwd.substr(kPrefix.size(), pwd.size() - kPrefix.size() - kSuffix.size());
  EXPECT_EQ(stored_->OpenPassword(sealed), std::string(kPassword));
  // No trace of the password: not in the clear, not as its encoded form.
  for (std::string_view trace : {"s3nha", "s3nha+certa", "czNuaGE"}) {
    EXPECT_EQ(pwd.find(trace), std::string_view::npos) << trace;
  }
  // The other headers come first; the cookies close the header block in order.
  const auto lines = page.HeaderLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].first, "Set-Cookie");
  EXPECT_EQ(lines.back().second, "usr=maria; path=/");
}

TEST_F(LoginPage, RemembersAUserNameOutsideAsciiInTheAnsiCodePage) {
  stored_->Users().Add("São Paulo", "senha");
  const std::string id = Start();
  const TWebResponse page = Entrar(id, "São Paulo", "senha", /*lembrar=*/true);
  const std::vector<std::string> cookies = SetCookies(page);
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[1], "usr=S%E3o+Paulo; path=/");
}

}  // namespace
}  // namespace acesso::test
