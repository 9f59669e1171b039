#pragma once

#include <atomic>
#include <functional>

#include "platform/forms/app_form.h"
#include "platform/forms/controls.h"
#include "platform/forms/server_controller_base.h"
#include "platform/session/application.h"

namespace acesso::test {

// What the test classes do beyond counting themselves; set by a test before any request,
// read by request threads.
struct TestHooks {
  std::function<void(TIWApplication& session)> on_new_session;
  std::function<void(class TTestPage& page)> on_create;
  std::function<void(class TTestPage& page)> on_go;  // OnClick of btnGo
};
TestHooks& Hooks();

// The session data object of the tests; counts live instances.
class TTestData : public TIWUserSessionBase {
 public:
  TTestData();
  ~TTestData() override;
  static std::atomic<int> live;
};

// A page with one control of each kind: edtName, ckbFlag, btnGo (OnClick btnGoClick) and
// lnkNext (OnClick lnkNextClick, which creates and shows a new TTestPage). Counts live pages.
class TTestPage : public TIWAppForm {
 public:
  explicit TTestPage(TIWFormOwner* owner);
  ~TTestPage() override;
  static const TIWFormClass& FormClass();

  TIWEdit* edtName = nullptr;
  TIWCheckBox* ckbFlag = nullptr;
  TIWButton* btnGo = nullptr;
  TIWLink* lnkNext = nullptr;

  void IWAppFormCreate(TObject& sender);
  void btnGoClick(TObject& sender);
  void lnkNextClick(TObject& sender);

  static std::atomic<int> live;
};

// The controller of the tests: its definition is whatever SetDefinition() last stored; its
// OnNewSession handler stores a TTestData in the session's Data.
class TTestController : public TIWServerControllerBase {
 public:
  static const TControllerClass& ControllerClass();
  // Replaces the definition that the next Create() reads (`text` must outlive it).
  static void SetDefinition(std::string_view text);
  void NewSession(TIWApplication& ASession, TIWAppForm*& VMainForm);
};

// A small controller definition: SessionTimeout 10, Description "Test App", OnNewSession.
extern const std::string_view kTestControllerDefinition;

}  // namespace acesso::test
