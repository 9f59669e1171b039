#include "host/ServerController.h"

#include <memory>
#include <string_view>

#include "host/UserSessionUnit.h"

namespace acesso {

namespace embedded {
extern const std::string_view kServerControllerDefinition;
}

namespace {

// Module initialisation of unit ServerController. It writes into the program's registry,
// made on first use, so it may run before or after the pages' units.
struct RegisterServerController {
  RegisterServerController() {
    TIWServerController::SetServerControllerClass<TIWServerController>();
  }
};
const RegisterServerController kRegisterServerController;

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
