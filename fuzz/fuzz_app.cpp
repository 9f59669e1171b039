/*
 * Supplies the small application that the fuzzers drive: a page class and a controller class, each
 * pairing an embedded definition text with the C++ members that its names refer to. A page's
 * create handler reads the "usr" cookie that an earlier button click may have set, so a value can
 * travel out in a response and back in through a later request.
 */
#include "fuzz/fuzz_app.h"

#include <memory>
#include <string>
#include <utility>

#include "platform/text/cookie_codec.h"

namespace acesso::fuzz {
namespace {

// Control and handler names here must match the strings bound in BuildClass, so rename both
// together.
constexpr std::string_view kPageDefinition = R"(name = "frmFuzz"
class = "TFuzzPage"
Width = 400
Height = 300
BGColor = "clMoneyGreen"
OnCreate = "IWAppFormCreate"

[[controls]]
name = "lblMsg"
class = "TIWLabel"
Left = 10
Top = 140
Caption = "lblMsg"

[[controls]]
name = "edtName"
class = "TIWEdit"
Left = 10
Top = 10
Width = 100
Height = 21
TabOrder = 0

[[controls]]
name = "ckbFlag"
class = "TIWCheckBox"
Left = 10
Top = 40
Caption = "Flag"
TabOrder = 1

[[controls]]
name = "btnGo"
class = "TIWButton"
Left = 10
Top = 70
Caption = "Go"
TabOrder = 2
OnClick = "btnGoClick"

[[controls]]
name = "lnkNext"
class = "TIWLink"
Left = 10
Top = 100
Caption = "Next"
TabOrder = 3
OnClick = "lnkNextClick"
)";

constexpr std::string_view kControllerDefinition = R"(name = "IWServerController"
class = "TFuzzController"
Description = "Fuzz App"
SessionTimeout = 10
OnNewSession = "NewSession"
)";

}  // namespace

const TIWFormClass& TFuzzPage::FormClass() {
  static const TIWFormClass kClass = BuildClass("TFuzzPage", kPageDefinition);
  return kClass;
}

// Builds afresh on each call, which lets definition_fuzzer try a different text and class name per
// input without touching the cached FormClass.
TIWFormClass TFuzzPage::BuildClass(std::string class_name, std::string_view definition) {
  return TIWFormClass::Builder<TFuzzPage>(std::move(class_name), definition, "fuzz_page.toml")
      .Control<&TFuzzPage::lblMsg>("lblMsg")
      .Control<&TFuzzPage::edtName>("edtName")
      .Control<&TFuzzPage::ckbFlag>("ckbFlag")
      .Control<&TFuzzPage::btnGo>("btnGo")
      .Control<&TFuzzPage::lnkNext>("lnkNext")
      .Handler<&TFuzzPage::IWAppFormCreate>("IWAppFormCreate")
      .Handler<&TFuzzPage::btnGoClick>("btnGoClick")
      .Handler<&TFuzzPage::lnkNextClick>("lnkNextClick")
      .Build();
}

void TFuzzPage::IWAppFormCreate(TObject& /*sender*/) {
  const TWebRequest* request = WebApplication()->Request();
  // With no current request there is no cookie to read, and the controls keep their defined state.
  if (request == nullptr) return;
  edtName->SetText(
      DecodeCookieValue(request->CookieFields.Values("usr"), WebApplication()->CookieCodePage()));
  // A non-empty cookie ticks the box, so the next btnGo click sends the cookie again; without one,
  // nothing is sent until the box is ticked.
  ckbFlag->SetChecked(!edtName->Text().empty());
}

void TFuzzPage::btnGoClick(TObject& /*sender*/) {
  lblMsg->SetCaption(edtName->Text());
  WebApplication()->ShowMessage(edtName->Text());
  if (ckbFlag->Checked()) {
    TCookie& usr = WebApplication()->Response()->Cookies.Add();
    usr.Name = "usr";
    usr.Value = edtName->Text();
  }
}

void TFuzzPage::lnkNextClick(TObject& /*sender*/) {
  TIWAppForm::CreateForm<TFuzzPage>(WebApplication()).Show();
}

const TIWServerControllerBase::TControllerClass& TFuzzController::ControllerClass() {
  // definition_fuzzer copies this object and replaces only its class name and definition, so the
  // handler and factory below serve arbitrary texts too.
  static const TControllerClass kClass{
      "TFuzzController",
      kControllerDefinition,
      "fuzz_controller.toml",
      {Handler<TFuzzController, &TFuzzController::NewSession>("NewSession")},
      []() -> std::unique_ptr<TIWServerControllerBase> {
        return std::make_unique<TFuzzController>();
      }};
  return kClass;
}

void TFuzzController::NewSession(TIWApplication& ASession, TIWAppForm*& /*VMainForm*/) {
  ASession.SetData(std::make_unique<TFuzzData>());
}

}  // namespace acesso::fuzz
