#pragma once

#include "auth/login_throttle.h"
#include "platform/forms/app_form.h"
#include "platform/forms/server_controller_base.h"
#include "platform/session/iw_application.h"

namespace acesso {

// The application's server controller: every server setting lives in its stored
// definition (ServerController.toml); it adds only the new-session handler.
class TIWServerController : public TIWServerControllerBase {
 public:
  // The class the host creates the one controller from: definition and published handlers.
  static const TControllerClass& ControllerClass();

  // OnNewSession: gives every new session its empty session data object.
  void IWServerControllerBaseNewSession(TIWApplication& ASession, TIWAppForm*& VMainForm);
};

// The login throttle's limits as the server settings give them.
LoginLimits ThrottleLimits(const TIWServerSettings& settings);

}  // namespace acesso
