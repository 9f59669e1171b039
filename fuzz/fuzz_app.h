#pragma once

#include <string_view>

#include "platform/forms/app_form.h"
#include "platform/forms/controls.h"
#include "platform/forms/server_controller_base.h"
#include "platform/session/iw_application.h"

namespace acesso::fuzz {

// The session data object of the fuzz host.
class TFuzzData : public TIWUserSessionBase {};

// A page with one control of each kind. OnCreate fills edtName from the "usr" cookie;
// btnGo shows edtName's text in lblMsg and in an alert and sends it back as the "usr"
// cookie; lnkNext creates and shows a new TFuzzPage.
class TFuzzPage : public TIWAppForm {
 public:
  explicit TFuzzPage(TIWFormOwner* owner) : TIWAppForm(owner, FormClass()) {}
  static const TIWFormClass& FormClass();
  // A class built from `definition` under `class_name`, publishing this page's fields and
  // handlers. Throws Error as TIWFormClass::Builder::Build does.
  static TIWFormClass BuildClass(std::string class_name, std::string_view definition);

  TIWLabel* lblMsg = nullptr;
  TIWEdit* edtName = nullptr;
  TIWCheckBox* ckbFlag = nullptr;
  TIWButton* btnGo = nullptr;
  TIWLink* lnkNext = nullptr;

  void IWAppFormCreate(TObject& sender);
  void btnGoClick(TObject& sender);
  void lnkNextClick(TObject& sender);
};

// The controller of the fuzz host; OnNewSession stores a TFuzzData.
class TFuzzController : public TIWServerControllerBase {
 public:
  static const TControllerClass& ControllerClass();
  void NewSession(TIWApplication& ASession, TIWAppForm*& VMainForm);
};

}  // namespace acesso::fuzz
