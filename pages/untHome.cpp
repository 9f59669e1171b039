#include "pages/untHome.h"

#include "pages/untLogin.h"
#include "platform/session/iw_application.h"

namespace acesso {

namespace embedded {
extern const std::string_view kUntHomeDefinition;
}

namespace {

// Reached only through the login page's handler, so its definition is checked at start-up
// like the main page's (through the program's registry, in any order of units).
struct RegisterHomeForm {
  RegisterHomeForm() { TfrmHome::RegisterFormClass<TfrmHome>(); }
};
const RegisterHomeForm kRegisterHomeForm;

}  // namespace

TfrmHome::TfrmHome(TIWFormOwner* AOwner) : TIWAppForm(AOwner, FormClass()) {}

TfrmHome& TfrmHome::Create(TIWApplication* AOwner) { return CreateForm<TfrmHome>(AOwner); }

const TIWFormClass& TfrmHome::FormClass() {
  static const TIWFormClass kClass =
      TIWFormClass::Builder<TfrmHome>("TfrmHome", embedded::kUntHomeDefinition, "untHome.toml")
          .Control<&TfrmHome::lblMsg>("lblMsg")
          .Control<&TfrmHome::lnkVoltar>("lnkVoltar")
          .Handler<&TfrmHome::IWAppFormCreate>("IWAppFormCreate")
          .Handler<&TfrmHome::lnkVoltarClick>("lnkVoltarClick")
          .Build();
  return kClass;
}

void TfrmHome::IWAppFormCreate(TObject& /*Sender*/) {
  lblMsg->SetCaption("Login efetuado com êxito!");
}

void TfrmHome::lnkVoltarClick(TObject& /*Sender*/) {
  TfrmLogin::Create(WebApplication()).Show();  // the session owns the new page
}

}  // namespace acesso
