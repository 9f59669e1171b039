#pragma once

#include <atomic>
#include <functional>

#include "platform/forms/app_form.h"
#include "platform/forms/controls.h"
#include "platform/forms/server_controller_base.h"
#include "platform/session/iw_application.h"

namespace acesso::test {

// What the test classes do beyond counting themselves; each host has its own, set by a test
// before any request and read by request threads. They run under the session's lock.
struct TestHooks {
  std::function<void(TIWApplication& session)> on_new_session;
  std::function<void(class TTestPage& page)> on_create;
  std::function<void(class TTestPage& page)> on_go;  // OnClick of btnGo
};

// The session data object of the tests: the hooks its pages call (nullptr: none); counts
// live instances.
class TTestData : public TIWUserSessionBase {
 public:
  explicit TTestData(TestHooks* test_hooks = nullptr);
  ~TTestData() override;
  TestHooks* hooks;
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

// The controller of the tests: its OnNewSession handler stores a TTestData with `hooks` in
// the session's Data, then runs hooks->on_new_session.
class TTestController : public TIWServerControllerBase {
 public:
  // The controller class over `definition` (which must outlive it).
  static TControllerClass MakeClass(std::string_view definition);
  void NewSession(TIWApplication& ASession, TIWAppForm*& VMainForm);

  TestHooks* hooks = nullptr;  // set by the host before any session starts
};

// A small controller definition: SessionTimeout 10, Description "Test App", OnNewSession.
extern const std::string_view kTestControllerDefinition;

}  // namespace acesso::test
