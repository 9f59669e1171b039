#include "host/UserSessionUnit.h"

#include <string_view>

#include "platform/forms/program_registry.h"
#include "platform/forms/stored_definition.h"

namespace acesso {

namespace embedded {
extern const std::string_view kUserSessionDefinition;
}

namespace {

// Module initialisation of unit UserSessionUnit: the definition is checked at start-up by
// the program's registry.
struct RegisterUserSession {
  RegisterUserSession() { RegisterDefinitionCheck(&TIWUserSession::CheckDefinition); }
};
const RegisterUserSession kRegisterUserSession;

}  // namespace

TIWUserSession::TIWUserSession(TObject* AOwner) : TIWUserSessionBase(AOwner) {}

void TIWUserSession::CheckDefinition() {
  static const StoredObject kDefinition = CheckDesignTimeDefinition(
      embedded::kUserSessionDefinition, "UserSessionUnit.toml", "TIWUserSession");
  (void)kDefinition;
}

}  // namespace acesso
