#include "pages/untLogin.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/credential_store.h"
#include "pages/untHome.h"
#include "platform/core/error.h"
#include "platform/core/ids.h"
#include "platform/session/iw_application.h"
#include "platform/text/cookie_codec.h"
#include "platform/web/web_response.h"

namespace acesso {

namespace embedded {
extern const std::string_view kUntLoginDefinition;
}

namespace {

constexpr std::string_view kUsrCookie = "usr";
constexpr std::string_view kPwdCookie = "pwd";

// The program's credential store, which the host lends through the registry. Throws Error
// when there is none.
CredentialStore& Credentials(const TIWApplication& session) {
  CredentialStore* store = session.Registry().Part<CredentialStore>();
  if (store == nullptr) throw Error("nenhuma verificação de credenciais foi instalada.");
  return *store;
}

// Tells the answer's note what came of an "Entrar" and for which name (its first 256 bytes:
// a name longer than any user's is still one line of the log).
void NoteLogin(TIWApplication& session, std::string_view outcome, std::string_view usuario) {
  constexpr std::size_t kMaxNotedName = 256;
  std::vector<std::pair<std::string, std::string>>& fields = session.Response()->Note.Fields;
  fields.emplace_back(kLoginNoteField, outcome);
  fields.emplace_back(kUserNoteField, usuario.substr(0, kMaxNotedName));
}

// The decoded value of the request's first cookie named `name`; empty when absent.
std::string RememberedValue(const TIWApplication& session, std::string_view name) {
  return DecodeCookieValue(session.Request()->CookieFields.Values(name), session.CookieCodePage());
}

// The remembered password of `usuario`: the pwd cookie is sealed for one user name, and one
// that does not open for this name (tampered, another user's, from an older key or format,
// garbage) reads as absent.
std::string RememberedPassword(const TIWApplication& session, std::string_view usuario) {
  const std::string sealed = RememberedValue(session, kPwdCookie);
  if (sealed.empty()) return {};
  return Credentials(session).OpenPassword(usuario, sealed).value_or(std::string());
}

// The user name as the usr cookie written for `usuario` will decode: names outside the code
// page come back altered, and the pwd cookie must open with what the usr cookie gives.
std::string AsUsrCookieReadsIt(const TIWApplication& session, std::string_view usuario) {
  return DecodeCookieValue(EncodeCookieValue(usuario, session.CookieCodePage()),
                           session.CookieCodePage());
}

// Random on every page and of one length whatever the password's, so the markup tells
// nothing about the password it stands for.
std::string NewPlaceholder() { return NewRandomId(12); }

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
  if (!usr.empty()) {
    remembered_password_ = RememberedPassword(session, usr);
  } else if (const std::string sealed = RememberedValue(session, kPwdCookie);
             Credentials(session).CouldBeSealedPassword(sealed)) {
    // Only the name typed can tell whether it opens: it is tried on Entrar.
    sealed_password_ = sealed;
  }
  placeholder_ =
      remembered_password_.Empty() && sealed_password_.Empty() ? std::string() : NewPlaceholder();
  edtUsuario->SetText(usr);
  edtSenha->SetText(placeholder_);
  ckbLembrarSenha->SetChecked(!usr.empty() || !placeholder_.Empty());
}

void TfrmLogin::btnEntrarClick(TObject& /*Sender*/) {
  // Blanks count as characters: nothing is trimmed.
  TIWApplication& session = *WebApplication();
  const std::string usuario = edtUsuario->Text();
  const std::string senha = TakePassword(usuario);
  if (usuario.empty() || senha.empty()) {
    session.ShowMessage("É necessário especificar Usuário e Senha!");
    return;
  }
  LoginResult login;
  try {
    login = Credentials(session).Check(usuario, senha, session.ClientAddress());
  } catch (...) {
    NoteLogin(session, login_note::kError, usuario);
    throw;
  }
  NoteLogin(session,
            login.outcome == LoginResult::Outcome::kAccepted    ? login_note::kAccepted
            : login.outcome == LoginResult::Outcome::kThrottled ? login_note::kThrottled
                                                                : login_note::kRefused,
            usuario);
  // A login that failed too often lately is answered late, accepted or not, and the
  // connection's thread is free meanwhile.
  session.Response()->SendDelay = login.answer_delay;
  if (login.outcome == LoginResult::Outcome::kThrottled) {
    // Unchecked: saying the pair is wrong would send a person with the right password off to
    // reset it.
    session.ShowMessage("Muitas tentativas de login. Tente novamente em " +
                        std::to_string(login.retry_after.count()) + " segundos.");
    return;
  }
  if (!login.Accepted()) {
    session.ShowMessage("Usuário ou senha inválidos!");
    return;
  }
  // The page stays in the session behind the home page: it keeps no password past the login.
  ForgetPassword();
  if (ckbLembrarSenha->Checked()) {
    TCookieCollection& cookies = session.Response()->Cookies;
    TCookie& pwd = cookies.Add();
    pwd.Name = kPwdCookie;
    pwd.Value = Credentials(session).SealPassword(AsUsrCookieReadsIt(session, usuario), senha);
    pwd.HttpOnly = true;  // the page never reads it; scripts have no business with it
    pwd.SameSite = "Lax";
    TCookie& usr = cookies.Add();
    usr.Name = kUsrCookie;
    usr.Value = usuario;
  }
  TfrmHome::Create(&session).Show();  // the session owns the new page
}

std::string TfrmLogin::TakePassword(std::string_view usuario) {
  std::string senha = edtSenha->Text();
  if (placeholder_.Empty() || senha != placeholder_.Text()) {
    // Whatever was typed replaces what the placeholder stood for, and a new placeholder stands
    // for it should the page come back.
    ForgetPassword();
    if (!senha.empty()) {
      typed_password_ = senha;
      placeholder_ = NewPlaceholder();
    }
  } else {
    senha = PasswordStoodFor(usuario);
    // A pwd cookie that came without a name waits for a name to open with.
    const bool waits = !sealed_password_.Empty() && usuario.empty();
    if (senha.empty() && !waits) ForgetPassword();
  }
  edtSenha->SetText(placeholder_);
  return senha;
}

std::string TfrmLogin::PasswordStoodFor(std::string_view usuario) const {
  const TIWApplication& session = *WebApplication();
  if (!typed_password_.Empty()) return typed_password_.Text();
  if (!remembered_password_.Empty()) {
    // The placeholder stands for the remembered password only while the cookie the browser
    // sends now still opens, for the name in the field, to that password.
    return RememberedPassword(session, usuario) == remembered_password_.Text()
               ? remembered_password_.Text()
               : std::string();
  }
  if (sealed_password_.Empty()) return {};
  // Sealed for the name as its usr cookie reads it; and by the same rule as a remembered
  // password, only while the cookie sent now opens for that name to the same password.
  const std::string name = AsUsrCookieReadsIt(session, usuario);
  const std::string kept =
      Credentials(session).OpenPassword(name, sealed_password_).value_or(std::string());
  return RememberedPassword(session, name) == kept ? kept : std::string();
}

void TfrmLogin::ForgetPassword() {
  remembered_password_ = {};
  sealed_password_ = {};
  typed_password_ = {};
  placeholder_ = {};
  edtSenha->SetText("");
}

}  // namespace acesso
