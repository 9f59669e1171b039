#include "host/ServerController.h"

#include <memory>
#include <string_view>

#include "host/UserSessionUnit.h"

namespace acesso {

namespace embedded {
extern const std::string_view kServerControllerDefinition;
}

namespace {

// Module initialisation of unit ServerController. init_priority 1002 runs it after the
// login page's registration in untLogin (1001) whatever the link order, and both after the
// platform's own statics, which are all function-local.
struct RegisterServerController {
  RegisterServerController() {
    TIWServerController::SetServerControllerClass<TIWServerController>();
  }
};
__attribute__((init_priority(1002))) const RegisterServerController kRegisterServerController;

}  // namespace

const TIWServerController::TControllerClass& TIWServerController::ControllerClass() {
  static const TControllerClass kClass{
      "TIWServerController",
      embedded::kServerControllerDefinition,
      "ServerController.toml",
      {Handler<TIWServerController, &TIWServerController::IWServerControllerBaseNewSession>(
          "IWServerControllerBaseNewSession")},
      []() -> std::unique_ptr<TIWServerControllerBase> {
        return std::make_unique<TIWServerController>();
      }};
  return kClass;
}

void TIWServerController::IWServerControllerBaseNewSession(TIWApplication& ASession,
                                                           TIWAppForm*& /*VMainForm*/) {
  ASession.SetData(std::make_unique<TIWUserSession>(nullptr));
}

}  // namespace acesso
