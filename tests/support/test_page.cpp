/*
 * Supplies a small page and server controller whose events end in callbacks chosen by a test.
 * NewSession puts the controller's hooks into the session's data, and the page handlers find them
 * there again through their application. The names passed to the builders repeat those in the
 * definition texts, so a rename has to be made in both.
 */
#include "tests/support/test_page.h"

#include <memory>

namespace acesso::test {
namespace {

constexpr std::string_view kTestPageDefinition = R"(name = "frmTest"
class = "TTestPage"
Width = 400
Height = 300
BGColor = "clMoneyGreen"
OnCreate = "IWAppFormCreate"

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

// The hooks of the host that started the page's session, or nullptr (a session made by hand).
TestHooks* HooksOf(TTestPage& page) {
  // The cast gives nullptr both for a session without data and for data of another type, so such
  // pages simply run without hooks.
  const auto* data = dynamic_cast<TTestData*>(page.WebApplication()->Data());
  return data == nullptr ? nullptr : data->hooks;
}

}  // namespace

const std::string_view kTestControllerDefinition = R"(name = "IWServerController"
class = "TTestController"
Description = "Test App"
SessionTimeout = 10
OnNewSession = "NewSession"
)";

// Shared by all sessions in the process and atomic because they may come and go on different
// threads.
std::atomic<int> TTestData::live{0};
TTestData::TTestData(TestHooks* test_hooks) : hooks(test_hooks) { ++live; }
TTestData::~TTestData() { --live; }

std::atomic<int> TTestPage::live{0};
TTestPage::TTestPage(TIWFormOwner* owner) : TIWAppForm(owner, FormClass()) { ++live; }
TTestPage::~TTestPage() { --live; }

const TIWFormClass& TTestPage::FormClass() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid; initialisation of a local static is thread-safe.
  static const TIWFormClass kClass =
      TIWFormClass::Builder<TTestPage>("TTestPage", kTestPageDefinition, "test_page.toml")
          .Control<&TTestPage::edtName>("edtName")
          .Control<&TTestPage::ckbFlag>("ckbFlag")
          .Control<&TTestPage::btnGo>("btnGo")
          .Control<&TTestPage::lnkNext>("lnkNext")
          .Handler<&TTestPage::IWAppFormCreate>("IWAppFormCreate")
          .Handler<&TTestPage::btnGoClick>("btnGoClick")
          .Handler<&TTestPage::lnkNextClick>("lnkNextClick")
          .Build();
  return kClass;
}

void TTestPage::IWAppFormCreate(TObject& /*sender*/) {
  // Both checks are needed: the session may have no hooks, and calling an empty std::function
  // throws std::bad_function_call.
  if (TestHooks* hooks = HooksOf(*this); hooks != nullptr && hooks->on_create) {
    hooks->on_create(*this);
  }
}

void TTestPage::btnGoClick(TObject& /*sender*/) {
  if (TestHooks* hooks = HooksOf(*this); hooks != nullptr && hooks->on_go) hooks->on_go(*this);
}

void TTestPage::lnkNextClick(TObject& /*sender*/) {
  // Each click makes another page, and this handler does not release the current one, so `live`
  // can rise with every click.
  TIWAppForm::CreateForm<TTestPage>(WebApplication()).Show();
}

TIWServerControllerBase::TControllerClass TTestController::MakeClass(std::string_view definition) {
  // The factory captures nothing, so a new controller starts with null hooks and the host has to
  // set them on the instance.
  return {"TTestController",
          definition,
          "test_controller.toml",
          {Handler<TTestController, &TTestController::NewSession>("NewSession")},
          []() -> std::unique_ptr<TIWServerControllerBase> {
            return std::make_unique<TTestController>();
          }};
}

void TTestController::NewSession(TIWApplication& ASession, TIWAppForm*& /*VMainForm*/) {
  // The data goes in first: a page created inside on_new_session looks its hooks up there. It is
  // stored even when `hooks` is null, which keeps the session counted in TTestData::live.
  ASession.SetData(std::make_unique<TTestData>(hooks));
  if (hooks != nullptr && hooks->on_new_session) hooks->on_new_session(ASession);
}

}  // namespace acesso::test
