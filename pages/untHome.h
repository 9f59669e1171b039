#pragma once

#include "platform/forms/app_form.h"
#include "platform/forms/controls.h"

namespace acesso {

class TIWApplication;

// The home page shown after an accepted login; its link leads back to a new login page.
class TfrmHome : public TIWAppForm {
 public:
  explicit TfrmHome(TIWFormOwner* AOwner);
  // A new home page owned by `AOwner`, its OnCreate already run.
  static TfrmHome& Create(TIWApplication* AOwner);
  static const TIWFormClass& FormClass();

  TIWLabel* lblMsg = nullptr;
  TIWLink* lnkVoltar = nullptr;

  void IWAppFormCreate(TObject& Sender);
  void lnkVoltarClick(TObject& Sender);
};

}  // namespace acesso
