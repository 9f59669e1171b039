#include "pages/untHome.h"

#include <gtest/gtest.h>

#include "pages/untLogin.h"
#include "platform/app/application.h"
#include "tests/pages/page_fixture.h"

namespace acesso::test {
namespace {

class HomePage : public PageTest {};

// The units' module initialisation, as the program starts: the login page is the main page
// of the program's registry, and the definitions registered there pass.
TEST(PageDefinitions, BothPagesAreCheckedAtStartUp) {
  EXPECT_EQ(Application->Registry().MainFormClass(), &TfrmLogin::FormClass);
  EXPECT_NO_THROW(Application->Registry().RunDefinitionChecks());
  EXPECT_EQ(TfrmHome::FormClass().ObjectName(), "frmHome");
}

TEST_F(HomePage, ShowsTheMessageAndNeverTheDesignedCaption) {
  const std::string id = Start();
  const TWebResponse page = Entrar(id, kUser, kPassword, /*lembrar=*/false);
  ASSERT_EQ(HiddenField(page.Content, "IW_FormClass"), "TfrmHome");
  EXPECT_NE(page.Content.find(">Login efetuado com êxito!<"), std::string::npos);
  EXPECT_EQ(page.Content.find(">lblMsg<"), std::string::npos);
  EXPECT_NE(page.Content.find(">Voltar<"), std::string::npos);
}

TEST_F(HomePage, VoltarShowsANewLoginPageFilledFromThatRequestsCookies) {
  const std::string id = Start();
  const TWebResponse home = Entrar(id, kUser, kPassword, /*lembrar=*/true);
  const std::vector<std::string> set = SetCookies(home);
  ASSERT_EQ(set.size(), 2u);
  // What a browser sends back: name=value of each Set-Cookie line, pwd first.
  const std::string cookie =
      set[0].substr(0, set[0].find(';')) + "; " + set[1].substr(0, set[1].find(';'));
  const TWebResponse login = Submit(id, "lnkVoltar", {}, cookie);
  EXPECT_EQ(HiddenField(login.Content, "IW_FormClass"), "TfrmLogin");
  EXPECT_EQ(InputValue(login.Content, "edtUsuario"), std::string(kUser));
  // The password field holds a placeholder, never the password, and Entrar with it logs in.
  const std::string placeholder = InputValue(login.Content, "edtSenha").value_or("");
  EXPECT_FALSE(placeholder.empty());
  EXPECT_EQ(login.Content.find(kPassword), std::string::npos);
  EXPECT_TRUE(IsChecked(login.Content, "ckbLembrarSenha"));
  EXPECT_TRUE(SetCookies(login).empty());
  EXPECT_EQ(HiddenField(Entrar(id, kUser, placeholder, /*lembrar=*/false, cookie).Content,
                        "IW_FormClass"),
            "TfrmHome");

  // The same request without cookies gives an empty login page: the page reads this
  // request's cookies, not earlier ones.
  Entrar(id, kUser, kPassword, /*lembrar=*/false);
  const TWebResponse bare = Submit(id, "lnkVoltar", {});
  EXPECT_EQ(InputValue(bare.Content, "edtUsuario"), "");
  EXPECT_FALSE(IsChecked(bare.Content, "ckbLembrarSenha"));
}

TEST_F(HomePage, EveryPassKeepsTwoMorePagesUntilTheSessionEnds) {
  const std::string id = Start();
  ASSERT_NE(session_, nullptr);
  EXPECT_EQ(OwnedPages(), 1u);
  constexpr int kPasses = 3;
  for (int pass = 1; pass <= kPasses; ++pass) {
    Entrar(id, kUser, kPassword, /*lembrar=*/false);
    const TWebResponse login = Submit(id, "lnkVoltar", {});
    ASSERT_EQ(HiddenField(login.Content, "IW_FormClass"), "TfrmLogin");
    EXPECT_EQ(OwnedPages(), 2u * static_cast<unsigned>(pass) + 1);
  }
  const int live_before = TIWAppForm::LiveCount();
  EXPECT_GE(live_before, 2 * kPasses + 1);
  EXPECT_EQ(host_.manager().ResetSessions(), 1u);
  EXPECT_EQ(TIWAppForm::LiveCount(), live_before - (2 * kPasses + 1));
}

}  // namespace
}  // namespace acesso::test
