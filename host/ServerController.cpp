/*
 * Puts the server controller class into the program's registry during static initialisation,
 * before any session exists. The class description ties the stored definition to the published
 * new-session handler and to a factory for the controller. Separately, the numeric login settings
 * are turned into the typed limits of the login throttle.
 */
#include "host/ServerController.h"

#include <chrono>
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
// Nothing reads this constant; constructing it performs the registration, so it must stay.
const RegisterServerController kRegisterServerController;

}  // namespace

const TIWServerController::TControllerClass& TIWServerController::ControllerClass() {
  // Built once, on the first call, so the returned reference stays valid for later callers.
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
  // The session receives ownership of the data object through the unique_ptr. VMainForm is left as
  // the caller set it.
  ASession.SetData(std::make_unique<TIWUserSession>(nullptr));
}

LoginLimits ThrottleLimits(const TIWServerSettings& s) {
  LoginLimits limits;
  // The window is in whole seconds but the delays below are in milliseconds: 60 here means a
  // minute, while 500 there means half a second.
  limits.window = std::chrono::seconds(s.LoginWindowSeconds);
  limits.pair_threshold = static_cast<std::size_t>(s.LoginPairThreshold);
  limits.address_threshold = static_cast<std::size_t>(s.LoginAddressThreshold);
  limits.name_threshold = static_cast<std::size_t>(s.LoginNameThreshold);
  limits.first_delay = std::chrono::milliseconds(s.LoginFirstDelayMs);
  limits.max_delay = std::chrono::milliseconds(s.LoginMaxDelayMs);
  limits.max_name_delay = std::chrono::milliseconds(s.LoginMaxNameDelayMs);
  return limits;
}

}  // namespace acesso
