#include "pages/untLogin.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/text/cookie_codec.h"
#include "platform/text/escape.h"
#include "tests/pages/page_fixture.h"

namespace acesso::test {
namespace {

// The two messages tell the paths apart. This one appears when the name or password is empty,
// which includes a placeholder that no longer stands for a password; kRefused appears when a pair
// was submitted in full and turned down, whether by the credential check or by the throttle.
constexpr std::string_view kEmptyField = "É necessário especificar Usuário e Senha!";
constexpr std::string_view kRefused = "Usuário ou senha inválidos!";

// The alert literal as the page's start-up script carries it.
bool HasAlert(const TWebResponse& page, std::string_view text) {
  // The text is searched in its script form, quotes and escapes included, because the accented
  // messages may not appear in the page as they are written here.
  return page.Content.find(JsStringLiteral(text)) != std::string::npos;
}

class LoginPage : public PageTest {};

// Every trace of `password` a page could carry: as typed, escaped for HTML or a script, and
// as its cookie encoding.
void ExpectNoTrace(const TWebResponse& page, std::string_view password) {
  // The substr drops the literal's opening quote and takes as many characters as the password has,
  // which leaves out the closing quote when nothing was escaped. For "s3nha; =+%" that is 10
  // characters from index 1. Where escapes lengthen the literal, only its first part is searched
  // for.
  for (const std::string& trace : {std::string(password), HtmlEscape(password),
                                   JsStringLiteral(password).substr(1, password.size()),
                                   EncodeCookieValue(password, CodePage::Windows1252())}) {
    // Both the body and the header values are searched, since a Set-Cookie line could carry the
    // password just as the markup could. The trace is printed on failure to show which form
    // leaked.
    EXPECT_EQ(page.Content.find(trace), std::string::npos) << trace;
    for (const auto& [name, value] : page.HeaderLines()) {
      EXPECT_EQ(value.find(trace), std::string::npos) << name << ": " << value;
    }
  }
}

// What the password field of `page` shows, checked to be empty or a placeholder of the one
// shape every placeholder has.
std::string PasswordField(const TWebResponse& page) {
  std::string senha = InputValue(page.Content, "edtSenha").value_or("<none>");
  EXPECT_TRUE(senha.empty() || senha.size() == 16u) << senha;
  return senha;
}

// The sealed value of the pwd cookie `response` sets; empty when it sets none.
std::string SetPwd(const TWebResponse& response) {
  for (const std::string& line : SetCookies(response)) {
    if (line.starts_with("pwd=")) return line.substr(4, line.find(';') - 4);
  }
  return {};
}

// Gives the first Cache-Control value, matching the name's case exactly, or an empty string when
// there is none. A search for a directive in that empty string fails, so a missing header fails
// the test too.
std::string CacheControl(const TWebResponse& page) {
  for (const auto& [name, value] : page.HeaderLines()) {
    if (name == "Cache-Control") return value;
  }
  return {};
}

TEST_F(LoginPage, FillsItselfFromTheRememberedCookies) {
  const std::string for_maria = stored_->SealPassword("maria", "s3nha; =+%");
  const std::string for_sp = stored_->SealPassword("São Paulo", "s3nha; =+%");
  const std::string tampered = for_maria.substr(0, for_maria.size() - 2) + "AA";
  struct Case {
    std::string cookie;
    std::string usuario;
    bool senha_filled;
    bool lembrar;
  };
  const Case kCases[] = {
      {"", "", false, false},
      {"usr=maria", "maria", false, true},
      {"usr=maria; pwd=" + for_maria, "maria", true, true},
      {"pwd=" + for_maria, "", true, true},  // without a name: it opens for the one typed
      {"usr=; pwd=" + for_maria, "", true, true},
      {"pwd=" + tampered, "", true, true},                // what only its name can tell
      {"pwd=not-a-sealed-value", "", false, false},       // too short to be one
      {"pwd=B" + for_maria.substr(1), "", false, false},  // another format version
      {"pwd=" + for_maria.substr(0, for_maria.size() - 3), "", false, false},  // truncated
      {"pwd=senha+em+claro", "", false, false},
      {"usr=", "", false, false},                      // an empty value is absent
      {"USR=Jo%E3o; usr=maria", "João", false, true},  // the first name, any case
      {"usr=S%E3o+Paulo; pwd=" + for_sp, "São Paulo", true, true},
      {"usr=mallory; pwd=" + for_maria, "mallory", false, true},  // another user's password
      {"usr=Maria; pwd=" + for_maria, "Maria", false, true},
      {"usr=maria; pwd=" + tampered, "maria", false, true},
      {"usr=maria; pwd=not-a-sealed-value", "maria", false, true},
      {"theme=dark; usr=a%zz%4", "a%zz%4", false, true},  // a stray "%" is literal
  };
  std::set<std::string> placeholders;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cookie);
    TWebResponse page;
    Start(c.cookie, &page);
    EXPECT_EQ(InputValue(page.Content, "edtUsuario"), c.usuario);
    const std::optional<std::string> senha = InputValue(page.Content, "edtSenha");
    ASSERT_TRUE(senha.has_value());
    if (c.senha_filled) {
      EXPECT_EQ(senha->size(), 16u) << *senha;
      EXPECT_TRUE(placeholders.insert(*senha).second) << "a fresh placeholder on every page";
    } else {
      EXPECT_EQ(*senha, "");
    }
    EXPECT_EQ(IsChecked(page.Content, "ckbLembrarSenha"), c.lembrar);
    ExpectNoTrace(page, "s3nha; =+%");
  }
}

// Passwords of 1 to 1024 characters must all give a 16-character value, otherwise the markup would
// reveal how long the remembered password is.
TEST_F(LoginPage, PlaceholderIsOneLengthWhateverThePassword) {
  for (const std::string& password :
       {std::string("a"), std::string(kPassword), std::string(200, 'p'), std::string(1024, 'q')}) {
    SCOPED_TRACE(password.size());
    TWebResponse page;
    Start("usr=maria; pwd=" + stored_->SealPassword("maria", password), &page);
    EXPECT_EQ(InputValue(page.Content, "edtSenha").value_or("").size(), 16u);
  }
}

TEST_F(LoginPage, NoPasswordReachesAnyMarkup) {
  stored_->Users().Add("alice", "al1ce-secreta");
  const std::string sealed = stored_->SealPassword("maria", kPassword);
  const std::string remembered = "usr=maria; pwd=" + sealed;
  std::string flipped = sealed;
  flipped[sealed.size() / 2] = flipped[sealed.size() / 2] == 'A' ? 'B' : 'A';
  const std::string tampered = "usr=maria; pwd=" + flipped;
  const std::string alices = "pwd=" + stored_->SealPassword("alice", "al1ce-secreta");
  struct Case {
    const char* what;
    std::string cookie;                  // on every request
    std::optional<std::string> usuario;  // typed over the field's value, if any
    std::optional<std::string> senha;    // typed over the placeholder, if any
    bool act;                            // clicks Entrar; otherwise the first page only
    std::string_view form_class;         // shown after it
    std::string_view senha_after;        // edtSenha's value: "", "placeholder" (the first
                                         // page's) or "fresh" (another placeholder)
  };
  const std::string lone = "pwd=" + sealed;
  const Case kCases[] = {
      {"remembered", remembered, {}, {}, false, "TfrmLogin", "placeholder"},
      {"remembered, Entrar", remembered, {}, {}, true, "TfrmHome", ""},
      {"failed login", "", "maria", "errada-123", true, "TfrmLogin", "fresh"},
      {"failed login over the placeholder",
       remembered,
       {},
       "errada-123",
       true,
       "TfrmLogin",
       "fresh"},
      {"password without a name", "", "", "errada-123", true, "TfrmLogin", "fresh"},
      {"pwd without usr", lone, {}, {}, false, "TfrmLogin", "placeholder"},
      {"pwd without usr, no name", lone, {}, {}, true, "TfrmLogin", "placeholder"},
      {"pwd without usr, Entrar as maria", lone, "maria", {}, true, "TfrmHome", ""},
      {"pwd without usr, Entrar as alice", lone, "alice", {}, true, "TfrmLogin", ""},
      {"alice's pwd without usr, typed over", alices, "alice", "errada-123", true, "TfrmLogin",
       "fresh"},
      {"alice's pwd with usr=mallory", "usr=mallory; " + alices, {}, {}, false, "TfrmLogin", ""},
      {"alice's pwd with usr=mallory, Entrar",
       "usr=mallory; " + alices,
       {},
       {},
       true,
       "TfrmLogin",
       ""},
      {"alice's pwd with usr=maria, Entrar", "usr=maria; " + alices, {}, {}, true, "TfrmLogin", ""},
      {"tampered", tampered, {}, {}, true, "TfrmLogin", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TWebResponse page;
    const std::string id = Start(c.cookie, &page);
    const std::string placeholder = InputValue(page.Content, "edtSenha").value_or("");
    if (c.act) {
      page = Entrar(id, c.usuario.value_or(InputValue(page.Content, "edtUsuario").value_or("")),
                    c.senha.value_or(placeholder), /*lembrar=*/false, c.cookie);
    }
    EXPECT_EQ(HiddenField(page.Content, "IW_FormClass"), c.form_class);
    if (c.form_class == "TfrmLogin") {
      const std::string senha = PasswordField(page);
      if (c.senha_after == "fresh") {
        EXPECT_FALSE(senha.empty());
        EXPECT_NE(senha, placeholder);
      } else {
        EXPECT_EQ(senha, c.senha_after == "placeholder" ? placeholder : "");
      }
    }
    // Nor does a sealed cookie: it is HttpOnly, out of the scripts' reach.
    for (std::string_view password : {kPassword, std::string_view("al1ce-secreta"),
                                      std::string_view("errada-123"), std::string_view(sealed)}) {
      ExpectNoTrace(page, password);
    }
  }
}

TEST_F(LoginPage, EntrarWithThePlaceholderUsesTheRememberedPasswordWhileTheCookieHolds) {
  // alice shares maria's password: the remembered one must never log her in.
  stored_->Users().Add("alice", kPassword);
  const std::string remembered = "usr=maria; pwd=" + stored_->SealPassword("maria", kPassword);
  struct Case {
    const char* what;
    std::string usuario;
    std::string entrar_cookie;  // sent with the click
    bool keep_placeholder;      // otherwise the placeholder of another page
    std::string_view form_class, alert;
  };
  // Another page's placeholder is a password typed here, and stays behind a fresh one.
  const Case kCases[] = {
      {"unchanged", "maria", remembered, true, "TfrmHome", ""},
      {"cookie gone since", "maria", "", true, "TfrmLogin", kEmptyField},
      {"cookie now another user's", "maria",
       "usr=maria; pwd=" + stored_->SealPassword("alice", kPassword), true, "TfrmLogin",
       kEmptyField},
      {"cookie now another password", "maria",
       "usr=maria; pwd=" + stored_->SealPassword("maria", "outra"), true, "TfrmLogin", kEmptyField},
      {"name changed to another user", "alice", remembered, true, "TfrmLogin", kEmptyField},
      {"another page's placeholder", "maria", remembered, false, "TfrmLogin", kRefused},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TWebResponse other;
    Start(remembered, &other);
    TWebResponse page;
    const std::string id = Start(remembered, &page);
    const std::string placeholder = InputValue(page.Content, "edtSenha").value_or("");
    ASSERT_FALSE(placeholder.empty());
    const TWebResponse after =
        Entrar(id, c.usuario,
               c.keep_placeholder ? placeholder : InputValue(other.Content, "edtSenha").value(),
               /*lembrar=*/false, c.entrar_cookie);
    EXPECT_EQ(HiddenField(after.Content, "IW_FormClass"), c.form_class);
    if (!c.alert.empty()) {
      EXPECT_TRUE(HasAlert(after, c.alert));
    }
    if (c.form_class == "TfrmLogin" && c.keep_placeholder) {
      EXPECT_EQ(InputValue(after.Content, "edtSenha"), "") << "it stands for nothing now";
    } else if (c.form_class == "TfrmLogin") {
      const std::string senha = PasswordField(after);
      EXPECT_FALSE(senha.empty());
      EXPECT_NE(senha, placeholder);
      EXPECT_NE(senha, InputValue(other.Content, "edtSenha").value());
    }
  }
}

TEST_F(LoginPage, TypingOverThePlaceholderLogsInWithWhatWasTyped) {
  stored_->Users().Add("alice", "al1ce-secreta");
  const std::string remembered = "usr=maria; pwd=" + stored_->SealPassword("maria", kPassword);
  TWebResponse page;
  const std::string id = Start(remembered, &page);
  // A wrong password typed over it is refused even though the cookie is good.
  const std::string placeholder = PasswordField(page);
  TWebResponse after = Entrar(id, "maria", "errada", /*lembrar=*/true, remembered);
  EXPECT_EQ(HiddenField(after.Content, "IW_FormClass"), "TfrmLogin");
  EXPECT_TRUE(HasAlert(after, kRefused));
  // What was typed replaced the remembered password: the field stands for it now.
  const std::string typed = PasswordField(after);
  EXPECT_FALSE(typed.empty());
  EXPECT_NE(typed, placeholder);
  ExpectNoTrace(after, "errada");
  after = Entrar(id, "maria", typed, /*lembrar=*/true, remembered);
  EXPECT_TRUE(HasAlert(after, kRefused));
  EXPECT_EQ(PasswordField(after), typed) << "it still stands for the same password";
  EXPECT_TRUE(SetCookies(after).empty());
  after = Entrar(id, "alice", "al1ce-secreta", /*lembrar=*/true, remembered);
  ASSERT_EQ(HiddenField(after.Content, "IW_FormClass"), "TfrmHome");
  const std::vector<std::string> cookies = SetCookies(after);
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[1], "usr=alice; path=/");
  const std::string sealed = cookies[0].substr(4, cookies[0].find(';') - 4);
  EXPECT_EQ(stored_->OpenPassword("alice", sealed), "al1ce-secreta");
}

TEST_F(LoginPage, FailedLoginKeepsThePlaceholderWhileItStandsForThePassword) {
  // maria's remembered password was changed since: the placeholder still stands for it, and
  // the page must not trade it for what was typed.
  const std::string remembered = "usr=maria; pwd=" + stored_->SealPassword("maria", "antiga");
  TWebResponse page;
  const std::string id = Start(remembered, &page);
  const std::string placeholder = InputValue(page.Content, "edtSenha").value_or("");
  ASSERT_FALSE(placeholder.empty());
  const TWebResponse after = Entrar(id, "maria", placeholder, /*lembrar=*/true, remembered);
  EXPECT_EQ(HiddenField(after.Content, "IW_FormClass"), "TfrmLogin");
  EXPECT_TRUE(HasAlert(after, kRefused));
  // The cookie is unchanged and still opens, so the same placeholder must come back, ready for
  // another try.
  EXPECT_EQ(InputValue(after.Content, "edtSenha"), placeholder);
  ExpectNoTrace(after, "antiga");
  EXPECT_TRUE(SetCookies(after).empty());
}

// After an alert or a refusal the password posted stays in the page behind a placeholder;
// "Entrar" with it unchanged logs in with that password, and anything typed replaces it.
TEST_F(LoginPage, TypedPasswordStaysBehindAPlaceholderWhileThePageShows) {
  struct Case {
    const char* what;
    std::string_view usuario, senha, alert;      // typed for the first Entrar and its alert
    std::string_view then_usuario;               // typed for the second
    std::optional<std::string_view> then_senha;  // typed; nullopt: the placeholder as it came
    std::string_view form_class, then_alert;
    std::string_view senha_after;  // on a login page: "", "same" placeholder or "fresh"
  };
  const Case kCases[] = {
      {"name missing, then typed", "", kPassword, kEmptyField, kUser, {}, "TfrmHome", "", ""},
      {"name refused, then the right one",
       "mari",
       kPassword,
       kRefused,
       kUser,
       {},
       "TfrmHome",
       "",
       ""},
      {"refused again as it stands",
       kUser,
       "errada",
       kRefused,
       kUser,
       {},
       "TfrmLogin",
       kRefused,
       "same"},
      {"name missing again", "", kPassword, kEmptyField, "", {}, "TfrmLogin", kEmptyField, "same"},
      {"replaced by typing", kUser, "errada", kRefused, kUser, kPassword, "TfrmHome", "", ""},
      {"replaced by a wrong one", "", kPassword, kEmptyField, kUser, "errada", "TfrmLogin",
       kRefused, "fresh"},
      {"emptied", "", kPassword, kEmptyField, kUser, "", "TfrmLogin", kEmptyField, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string id = Start();
    const TWebResponse first = Entrar(id, c.usuario, c.senha, /*lembrar=*/true);
    EXPECT_TRUE(HasAlert(first, c.alert));
    const std::string placeholder = PasswordField(first);
    EXPECT_FALSE(placeholder.empty());
    ExpectNoTrace(first, c.senha);

    const TWebResponse then =
        Entrar(id, c.then_usuario, c.then_senha.value_or(placeholder), /*lembrar=*/true);
    ASSERT_EQ(HiddenField(then.Content, "IW_FormClass"), c.form_class);
    if (c.form_class == "TfrmHome") {
      // The password kept is the one sealed for the next visit.
      EXPECT_EQ(stored_->OpenPassword(kUser, SetPwd(then)), std::string(kPassword));
    } else {
      EXPECT_TRUE(HasAlert(then, c.then_alert));
      const std::string senha = PasswordField(then);
      EXPECT_EQ(senha.empty(), c.senha_after.empty());
      EXPECT_EQ(senha == placeholder, c.senha_after == "same");
      EXPECT_TRUE(SetCookies(then).empty());
      ExpectNoTrace(then, c.senha);
      ExpectNoTrace(then, "errada");
    }
    throttle_clock_.Advance(LoginLimits::kDefaultWindow);  // refusals of one case only
  }
}

// A pwd cookie without a name fills the password field and ticks the box. "Entrar" opens it
// for the name typed, as the usr cookie written for that name reads it, while the cookie sent
// with the click opens for that name to the same password; otherwise it stands for nothing.
TEST_F(LoginPage, PwdCookieWithoutANameOpensForTheNameItWasSealedFor) {
  stored_->Users().Add("alice", kPassword);     // maria's password, never hers to use
  stored_->Users().Add("Łukasz", "has1o-123");  // outside the code page: usr reads "?ukasz"
  // The pwd cookie a login with the box ticked leaves.
  const auto remembered = [&](std::string_view usuario, std::string_view senha) {
    const TWebResponse home = Entrar(Start(), usuario, senha, /*lembrar=*/true);
    EXPECT_EQ(HiddenField(home.Content, "IW_FormClass"), "TfrmHome");
    return "pwd=" + SetPwd(home);
  };
  const std::string marias = remembered(kUser, kPassword);
  const std::string lukaszs = remembered("Łukasz", "has1o-123");
  std::string tampered = marias;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string cookie;         // on the first page
    std::string usuario;        // typed
    std::string entrar_cookie;  // sent with the click
    std::string_view form_class, alert;
    bool placeholder_stays;
  };
  const Case kCases[] = {
      {"the name it was sealed for", marias, "maria", marias, "TfrmHome", "", false},
      {"with an empty usr", "usr=; " + marias, "maria", marias, "TfrmHome", "", false},
      {"a name outside the code page", lukaszs, "Łukasz", lukaszs, "TfrmHome", "", false},
      {"sealed again since", marias, "maria", "pwd=" + stored_->SealPassword("maria", kPassword),
       "TfrmHome", "", false},
      {"another name", marias, "alice", marias, "TfrmLogin", kEmptyField, false},
      {"another spelling", marias, "Maria", marias, "TfrmLogin", kEmptyField, false},
      {"no name yet", marias, "", marias, "TfrmLogin", kEmptyField, true},
      {"cookie gone since", marias, "maria", "", "TfrmLogin", kEmptyField, false},
      {"cookie now another password", marias, "maria",
       "pwd=" + stored_->SealPassword("maria", "outra"), "TfrmLogin", kEmptyField, false},
      {"tampered", tampered, "maria", tampered, "TfrmLogin", kEmptyField, false},
      {"password changed since", "pwd=" + stored_->SealPassword("maria", "antiga"), "maria",
       "pwd=" + stored_->SealPassword("maria", "antiga"), "TfrmLogin", kRefused, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TWebResponse page;
    const std::string id = Start(c.cookie, &page);
    EXPECT_EQ(InputValue(page.Content, "edtUsuario"), "");
    const std::string placeholder = PasswordField(page);
    ASSERT_FALSE(placeholder.empty());
    EXPECT_TRUE(IsChecked(page.Content, "ckbLembrarSenha"));
    const TWebResponse after =
        Entrar(id, c.usuario, placeholder, /*lembrar=*/true, c.entrar_cookie);
    ASSERT_EQ(HiddenField(after.Content, "IW_FormClass"), c.form_class);
    if (c.form_class == "TfrmHome") {
      const std::vector<std::string> cookies = SetCookies(after);
      ASSERT_EQ(cookies.size(), 2u);
      const std::string usr = EncodeCookieValue(c.usuario, CodePage::Windows1252());
      EXPECT_EQ(cookies[1], "usr=" + usr + "; path=/");
      EXPECT_TRUE(
          stored_->OpenPassword(DecodeCookieValue(usr, CodePage::Windows1252()), SetPwd(after))
              .has_value());
    } else {
      EXPECT_TRUE(HasAlert(after, c.alert));
      EXPECT_EQ(InputValue(after.Content, "edtSenha"), c.placeholder_stays ? placeholder : "");
    }
    for (std::string_view password :
         {kPassword, std::string_view("has1o-123"), std::string_view(c.cookie).substr(4)}) {
      ExpectNoTrace(page, password);
      ExpectNoTrace(after, password);
    }
    throttle_clock_.Advance(LoginLimits::kDefaultWindow);
  }

  // Without a name the placeholder waits for one.
  TWebResponse page;
  const std::string id = Start(marias, &page);
  const std::string placeholder = PasswordField(page);
  EXPECT_TRUE(HasAlert(Entrar(id, "", placeholder, /*lembrar=*/false, marias), kEmptyField));
  const TWebResponse home = Entrar(id, "maria", placeholder, /*lembrar=*/false, marias);
  EXPECT_EQ(HiddenField(home.Content, "IW_FormClass"), "TfrmHome");
}

TEST_F(LoginPage, LoginAndHomePagesAreNeverStored) {
  TWebResponse first;
  const std::string id =
      Start("usr=maria; pwd=" + stored_->SealPassword("maria", kPassword), &first);
  // The four pages come from one session and their order matters: the refusal leaves the login
  // page active, the accepted login shows the home page, and only there does lnkVoltar exist to
  // lead back to a login page.
  const TWebResponse refused = Entrar(id, "maria", "errada", /*lembrar=*/false);
  const TWebResponse home = Entrar(id, kUser, kPassword, /*lembrar=*/true);
  const TWebResponse back = Submit(id, "lnkVoltar", {});
  struct Case {
    const char* what;
    const TWebResponse* page;
    std::string_view form_class;
  };
  const Case kCases[] = {{"first login page", &first, "TfrmLogin"},
                         {"after a refusal", &refused, "TfrmLogin"},
                         {"home page", &home, "TfrmHome"},
                         {"login page again", &back, "TfrmLogin"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HiddenField(c.page->Content, "IW_FormClass"), c.form_class);
    EXPECT_NE(CacheControl(*c.page).find("no-store"), std::string::npos) << CacheControl(*c.page);
  }
}

TEST_F(LoginPage, EntrarWithAnEmptyFieldShowsTheMessageAndKeepsWhatWasTyped) {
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
    // A typed password never comes back: a placeholder stands for it.
    EXPECT_EQ(PasswordField(page).empty(), c.senha.empty());
    if (!c.senha.empty()) ExpectNoTrace(page, c.senha);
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

// The attributes of a Set-Cookie value after its name and value, as written.
std::vector<std::string> CookieAttributes(std::string_view line) {
  std::vector<std::string> attributes;
  for (std::size_t at = line.find("; "); at != std::string_view::npos;) {
    const std::size_t next = line.find("; ", at + 2);
    attributes.emplace_back(
        line.substr(at + 2, next == std::string_view::npos ? next : next - at - 2));
    at = next;
  }
  return attributes;
}

// Both cookies of a remembered login are Secure exactly when the visitor came over HTTPS:
// through a trusted proxy that says so. A peer that says so itself is not believed.
TEST_F(LoginPage, RememberedLoginCookiesAreSecureExactlyOverHttps) {
  host_.controller().MutableSettings().TrustedProxies = {"10.0.0.1"};
  struct Case {
    std::string trace, peer, proto;
    bool secure;
  };
  const Case kCases[] = {
      {"plain HTTP", "192.0.2.20", "", false},
      {"behind the proxy over HTTPS", "10.0.0.1", "https", true},
      {"behind the proxy over HTTP", "10.0.0.1", "http", false},
      {"a peer that says https", "192.0.2.20", "https", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.trace);
    const std::string id = Start();
    peer_ = c.peer;
    forwarded_proto_ = c.proto;
    const TWebResponse home = Entrar(id, kUser, kPassword, /*lembrar=*/true);
    EXPECT_EQ(HiddenField(home.Content, "IW_FormClass"), "TfrmHome");
    const std::vector<std::string> cookies = SetCookies(home);
    ASSERT_EQ(cookies.size(), 2u);
    using Attributes = std::vector<std::string>;
    const Attributes secure = c.secure ? Attributes{"secure"} : Attributes{};
    for (const std::string& line : cookies) {
      SCOPED_TRACE(line);
      Attributes expected = {"path=/"};
      expected.insert(expected.end(), secure.begin(), secure.end());
      if (line.starts_with("pwd=")) expected.insert(expected.end(), {"HttpOnly", "SameSite=Lax"});
      EXPECT_EQ(CookieAttributes(line), expected);
    }
    EXPECT_TRUE(cookies[1].starts_with("usr=maria;")) << cookies[1];
  }
}

// Past five failures a minute for a name from one client, its attempts are answered late, told
// how long to wait and never hashed; the user, from another client, gets in after a bounded
// wait. A client behind a trusted proxy is known by the address the proxy forwarded.
TEST_F(LoginPage, PastTheThresholdAClientIsRefusedLateWithoutAHashWhileTheUserGetsIn) {
  using namespace std::chrono_literals;
  struct Case {
    std::string trace;
    std::string guesser_peer, guesser_forwarded, user_peer, user_forwarded;
  };
  const Case kCases[] = {
      {"peers", "198.51.100.4", "", "192.0.2.20", ""},
      {"behind a trusted proxy", "10.0.0.1", "198.51.100.4", "10.0.0.1", "192.0.2.20"},
  };
  host_.controller().MutableSettings().TrustedProxies = {"10.0.0.1"};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.trace);
    const std::string id = Start();
    peer_ = c.guesser_peer;
    forwarded_for_ = c.guesser_forwarded;
    for (int i = 0; i < 5; ++i) {
      const TWebResponse page = Entrar(id, kUser, "errada", /*lembrar=*/false);
      EXPECT_TRUE(HasAlert(page, kRefused));
      EXPECT_EQ(page.SendDelay, 0ms);
    }
    const std::uint64_t hashed = stored_->Users().Hasher().Runs();
    struct Attempt {
      std::string_view senha;
      int wait_seconds;  // the five failures leave the window 60 s after them, less the delay
    };
    for (const Attempt a : {Attempt{"errada", 59}, Attempt{kPassword, 58}}) {
      SCOPED_TRACE(a.senha);
      const TWebResponse page = Entrar(id, kUser, a.senha, /*lembrar=*/true);
      EXPECT_EQ(HiddenField(page.Content, "IW_FormClass"), "TfrmLogin");
      EXPECT_TRUE(HasAlert(page, "Muitas tentativas de login. Tente novamente em " +
                                     std::to_string(a.wait_seconds) + " segundos."));
      EXPECT_FALSE(HasAlert(page, kRefused)) << "unchecked: never called wrong";
      EXPECT_TRUE(SetCookies(page).empty());
      EXPECT_GE(page.SendDelay, 1s);
    }
    EXPECT_EQ(stored_->Users().Hasher().Runs(), hashed) << "refused without a hash";

    peer_ = c.user_peer;
    forwarded_for_ = c.user_forwarded;
    const TWebResponse home = Entrar(id, kUser, kPassword, /*lembrar=*/false);
    EXPECT_EQ(HiddenField(home.Content, "IW_FormClass"), "TfrmHome");
    EXPECT_GT(home.SendDelay, 0ms) << "accepted or not, a guessed name's answer waits alike";
    EXPECT_LE(home.SendDelay, LoginLimits::kDefaultMaxNameDelay);
    EXPECT_EQ(stored_->Users().Hasher().Runs(), hashed + 1);
    throttle_clock_.Advance(LoginLimits::kDefaultWindow);  // the next case starts afresh
  }
}

// Each checked or throttled "Entrar" tells its answer's note the outcome and the name, for the
// access log and the metrics; the password goes nowhere in it. One that checks nothing tells
// nothing.
TEST_F(LoginPage, EntrarTellsTheAnswersNoteItsOutcomeAndNameButNeverThePassword) {
  const std::string id = Start();
  EXPECT_TRUE(Entrar(id, "", "errada", /*lembrar=*/false).Note.Fields.empty());
  struct Step {
    std::string_view senha;
    std::string_view outcome;
  };
  std::vector<Step> steps(5, Step{"errada", login_note::kRefused});
  steps.push_back({kPassword, login_note::kThrottled});
  for (const Step& step : steps) {
    const TWebResponse page = Entrar(id, kUser, step.senha, /*lembrar=*/false);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {std::string(kLoginNoteField), std::string(step.outcome)},
        {std::string(kUserNoteField), std::string(kUser)}};
    EXPECT_EQ(page.Note.Fields, expected);
  }
  throttle_clock_.Advance(LoginLimits::kDefaultWindow);
  const TWebResponse home = Entrar(id, kUser, kPassword, /*lembrar=*/true);
  EXPECT_EQ(HiddenField(home.Content, "IW_FormClass"), "TfrmHome");
  ASSERT_NE(home.Note.Field(kLoginNoteField), nullptr);
  EXPECT_EQ(*home.Note.Field(kLoginNoteField), login_note::kAccepted);
  for (const auto& [key, value] : home.Note.Fields) {
    EXPECT_EQ(value.find(kPassword), std::string::npos) << key;
  }
  EXPECT_TRUE(home.Note.Refusal.empty());
}

TEST_F(LoginPage, TheRightPasswordWorksAgainOnceTheWindowHasSlid) {
  using namespace std::chrono_literals;
  const std::string id = Start();
  for (int i = 0; i < 5; ++i) Entrar(id, kUser, "errada", /*lembrar=*/false);
  EXPECT_EQ(HiddenField(Entrar(id, kUser, kPassword, false).Content, "IW_FormClass"), "TfrmLogin");
  throttle_clock_.Advance(LoginLimits::kDefaultWindow - 1s);
  const TWebResponse last_second = Entrar(id, kUser, kPassword, false);
  EXPECT_EQ(HiddenField(last_second.Content, "IW_FormClass"), "TfrmLogin");
  EXPECT_TRUE(HasAlert(last_second, "Muitas tentativas de login. Tente novamente em 1 segundos."));
  throttle_clock_.Advance(1s);  // refusals add no time: the window runs from the failures
  const TWebResponse home = Entrar(id, kUser, kPassword, /*lembrar=*/false);
  EXPECT_EQ(HiddenField(home.Content, "IW_FormClass"), "TfrmHome");
  EXPECT_EQ(home.SendDelay, 0ms);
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
  // Must stop the test on a mismatch: for a value shorter than the prefix and suffix together, the
  // unsigned subtraction below would wrap around. The views point into cookies, which has to stay
  // alive while they are used.
  ASSERT_TRUE(pwd.starts_with(kPrefix) && pwd.ends_with(kSuffix)) << pwd;
  const std::string_view sealed =
      pwd.substr(kPrefix.size(), pwd.size() - kPrefix.size() - kSuffix.size());
  EXPECT_EQ(stored_->OpenPassword(kUser, sealed), std::string(kPassword));
  // No trace of the password: not in the clear, not as its encoded form.
  for (std::string_view trace : {"s3nha", "s3nha+certa", "czNuaGE"}) {
    EXPECT_EQ(pwd.find(trace), std::string_view::npos) << trace;
  }
  // The other headers come first; the cookies close the header block in order.
  const auto lines = page.HeaderLines();
  // With fewer than two lines the index below would wrap, hence the fatal assertion.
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
  // The name is written with one byte for "ã", %E3, as in Windows-1252; UTF-8 would give the two
  // bytes %C3%A3. The blank becomes "+". The password is nevertheless sealed under the name as
  // typed, so opening it takes "São Paulo" and not the encoded form.
  EXPECT_EQ(cookies[1], "usr=S%E3o+Paulo; path=/");
  const std::string sealed = cookies[0].substr(4, cookies[0].find(';') - 4);
  EXPECT_EQ(stored_->OpenPassword("São Paulo", sealed), "senha");
}

}  // namespace
}  // namespace acesso::test
