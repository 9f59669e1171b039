#include "host/UserSessionUnit.h"

namespace acesso {

TIWUserSession::TIWUserSession(TObject* AOwner) : TIWUserSessionBase(AOwner) {}

}  // namespace acesso
