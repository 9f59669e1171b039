#pragma once

#include "platform/forms/controls.h"
#include "platform/session/iw_application.h"

namespace acesso {

// The session data object: one per session, created by the new-session handler and freed
// when the session ends. It holds nothing of its own.
class TIWUserSession : public TIWUserSessionBase {
 public:
  explicit TIWUserSession(TObject* AOwner);
  // Checks the stored definition (object IWUserSession, design-time values only); throws
  // Error when it names anything else.
  static void CheckDefinition();
};

}  // namespace acesso
