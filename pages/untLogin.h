#pragma once

#include "platform/forms/app_form.h"
#include "platform/forms/controls.h"
#include "platform/forms/shared_text.h"

namespace acesso {

class TIWApplication;

// The login page: the first page of every session and the page "Voltar" leads back to.
// Fills itself from the remembered-login cookies when created. A remembered password stays
// in this object: the password field shows a random placeholder that stands for it.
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
  // Replaced whole, never edited; empty on most pages, where they then cost nothing.
  SharedText remembered_password_;  // the opened pwd cookie; empty when none opened
  SharedText placeholder_;          // what edtSenha shows for it; empty when none
};

}  // namespace acesso
