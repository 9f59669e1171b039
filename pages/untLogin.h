#pragma once

#include <string>
#include <string_view>

#include "platform/forms/app_form.h"
#include "platform/forms/controls.h"
#include "platform/forms/shared_text.h"

namespace acesso {

class TIWApplication;

// What an "Entrar" tells the access log and the metrics, as fields of its answer's note
// (TAnswerNote): the outcome, and the user name it was for. Never the password.
inline constexpr std::string_view kLoginNoteField = "login";
inline constexpr std::string_view kUserNoteField = "user";
namespace login_note {
inline constexpr std::string_view kAccepted = "accepted";
inline constexpr std::string_view kRefused = "refused";      // checked, and wrong
inline constexpr std::string_view kThrottled = "throttled";  // refused unchecked
inline constexpr std::string_view kError = "error";          // the user database failed
}  // namespace login_note

// The login page: the first page of every session and the page "Voltar" leads back to.
// Fills itself from the remembered-login cookies when created. A password never goes back
// into the page's markup: it stays in this object (remembered, sealed in a pwd cookie that
// came without a name, or typed before an alert or a refusal), and the password field shows a
// random placeholder that stands for it.
class TfrmLogin : public TIWAppForm {
 public:
  explicit TfrmLogin(TIWFormOwner* AOwner);
  // A new login page owned by `AOwner`, its OnCreate already run.
  static TfrmLogin& Create(TIWApplication* AOwner);
  static const TIWFormClass& FormClass();

  TIWEdit* edtUsuario = nullptr;
  TIWEdit* edtSenha = nullptr;
  TIWLabel* lblUsuario = nullptr;
  TIWLabel* lblSenha = nullptr;
  TIWLabel* lblLogin = nullptr;
  TIWButton* btnEntrar = nullptr;
  TIWCheckBox* ckbLembrarSenha = nullptr;

  void IWAppFormCreate(TObject& Sender);
  void btnEntrarClick(TObject& Sender);

 private:
  // The password edtSenha's posted text means as `usuario` clicks Entrar: the text typed, or
  // what the placeholder stands for now (empty when it stands for nothing any more). Leaves
  // edtSenha showing a placeholder for that password, or empty when there is none.
  std::string TakePassword(std::string_view usuario);
  // What the placeholder stands for as `usuario` clicks Entrar; empty when nothing now.
  std::string PasswordStoodFor(std::string_view usuario) const;
  // Drops what the placeholder stands for, and the placeholder.
  void ForgetPassword();

  // What the placeholder stands for: at most one of the first three is set, none when
  // placeholder_ is empty. Replaced whole, never edited; empty on most pages, where they then
  // cost nothing.
  SharedText remembered_password_;  // the pwd cookie opened for the usr cookie's name
  SharedText sealed_password_;      // a pwd cookie that came without a name, as sent
  SharedText typed_password_;       // posted before the page came back with an alert
  SharedText placeholder_;          // what edtSenha shows for it; empty when none
};

}  // namespace acesso
