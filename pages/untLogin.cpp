#include "pages/untLogin.h"

#include <optional>
#include <string>

#include "pages/untHome.h"
#include "platform/session/application.h"
#include "platform/text/cookie_codec.h"

namespace acesso {

namespace embedded {
extern const std::string_view kUntLoginDefinition;
}

namespace {

constexpr std::string_view kUsrCookie = "usr";
constexpr std::string_view kPwdCookie = "pwd";

// The decoded value of the request's first cookie named `name`; empty when absent.
std::string RememberedValue(const TIWApplication& session, std::string_view name) {
  return DecodeCookieValue(session.Request()->CookieFields.Values(name), session.CookieCodePage());
}

// The remembered password: the pwd cookie is sealed, and one that does not open (tampered,
// from an older key, garbage) reads as absent.
std::string RememberedPassword(const TIWApplication& session) {
  const std::string sealed = RememberedValue(session, kPwdCookie);
  if (sealed.empty()) return {};
  return session.Credentials().OpenPassword(sealed).value_or(std::string());
}

// Module initialisation of unit untLogin: every session starts on a login page. It writes
// into the program's registry, made on first use, so the order of units does not matter.
struct RegisterMainForm {
  RegisterMainForm() { TfrmLogin::SetAsMainForm<TfrmLogin>(); }
};
const RegisterMainForm kRegisterMainForm;

}  // namespace

TfrmLogin::TfrmLogin(TIWFormOwner* AOwner) : TIWAppForm(AOwner, FormClass()) {}

TfrmLogin& TfrmLogin::Create(TIWApplication* AOwner) { return CreateForm<TfrmLogin>(AOwner); }

const TIWFormClass& TfrmLogin::FormClass() {
  static const TIWFormClass kClass =
      TIWFormClass::Builder<TfrmLogin>("TfrmLogin", embedded::kUntLoginDefinition, "untLogin.toml")
          .Control<&TfrmLogin::edtUsuario>("edtUsuario")
          .Control<&TfrmLogin::edtSenha>("edtSenha")
          .Control<&TfrmLogin::lblUsuario>("lblUsuario")
          .Control<&TfrmLogin::lblSenha>("lblSenha")
          .Control<&TfrmLogin::lblLogin>("lblLogin")
          .Control<&TfrmLogin::btnEntrar>("btnEntrar")
          .Control<&TfrmLogin::ckbLembrarSenha>("ckbLembrarSenha")
          .Handler<&TfrmLogin::IWAppFormCreate>("IWAppFormCreate")
          .Handler<&TfrmLogin::btnEntrarClick>("btnEntrarClick")
          .Build();
  return kClass;
}

void TfrmLogin::IWAppFormCreate(TObject& /*Sender*/) {
  const TIWApplication& session = *WebApplication();
  const std::string usr = RememberedValue(session, kUsrCookie);
  const std::string pwd = RememberedPassword(session);
  if (usr.empty() && pwd.empty()) {
    edtUsuario->SetText("");
    edtSenha->SetText("");
    ckbLembrarSenha->SetChecked(false);
    return;
  }
  edtUsuario->SetText(usr);
  edtSenha->SetText(pwd);
  ckbLembrarSenha->SetChecked(true);
}

void TfrmLogin::btnEntrarClick(TObject& /*Sender*/) {
  // Blanks count as characters: nothing is trimmed.
  const std::string& usuario = edtUsuario->Text();
  const std::string& senha = edtSenha->Text();
  if (usuario.empty() || senha.empty()) {
    WebApplication()->ShowMessage("É necessário especificar Usuário e Senha!");
    return;
  }
  if (!WebApplication()->Credentials().Check(usuario, senha)) {
    WebApplication()->ShowMessage("Usuário ou senha inválidos!");
    return;
  }
  if (ckbLembrarSenha->Checked()) {
    TCookieCollection& cookies = WebApplication()->Response()->Cookies;
    TCookie& pwd = cookies.Add();
    pwd.Name = kPwdCookie;
    pwd.Value = WebApplication()->Credentials().SealPassword(senha);
    pwd.HttpOnly = true;  // the page never reads it; scripts have no business with it
    pwd.SameSite = "Lax";
    TCookie& usr = cookies.Add();
    usr.Name = kUsrCookie;
    usr.Value = usuario;
  }
  TfrmHome::Create(WebApplication()).Show();  // the session owns the new page
}

}  // namespace acesso
