#include "host/UserSessionUnit.h"

#include <string_view>

#include "platform/forms/stored_definition.h"

namespace acesso {

namespace embedded {
extern const std::string_view kUserSessionDefinition;
}

namespace {

struct RegisterUserSession {
  RegisterUserSession() { RegisterDefinitionCheck(&TIWUserSession::CheckDefinition); }
};
__attribute__((init_priority(1002))) const RegisterUserSession kRegisterUserSession;

}  // namespace

TIWUserSession::TIWUserSession(TObject* AOwner) : TIWUserSessionBase(AOwner) {}

void TIWUserSession::CheckDefinition() {
  static const StoredObject kDefinition = CheckDesignTimeDefinition(
      embedded::kUserSessionDefinition, "UserSessionUnit.toml", "TIWUserSession");
  (void)kDefinition;
}

}  // namespace acesso
