/*
 * Collects the program's start-up registrations, where a later main form or code page replaces the
 * earlier one while definition checks add up without duplicates.
 */
#include "platform/forms/program_registry.h"

#include <algorithm>
#include <memory>

#include "platform/core/ids.h"

namespace acesso {
namespace {

// A multiple of 3, so base64url gives exactly 24 characters with no padding.
constexpr std::size_t kSessionIdBytes = 18;  // 144 bits

}  // namespace

ProgramRegistry::ProgramRegistry()
    : code_page_(std::make_unique<acesso::CodePage>(std::string(kDefaultAnsiCodePage))),
      session_ids_(RandomSessionIds()) {}

ProgramRegistry::SessionIdSource ProgramRegistry::RandomSessionIds(std::string instance) {
  if (instance.empty()) return [] { return NewRandomId(kSessionIdBytes); };
  // The dot joins the prefix once, here: "a1" yields "a1." plus 24 characters, which InstanceOf
  // cuts at the first dot.
  return [prefix = std::move(instance) + "."] { return prefix + NewRandomId(kSessionIdBytes); };
}

void ProgramRegistry::SetMainForm(TIWAppForm::Factory factory, FormClassAccessor form_class) {
  main_form_factory_ = factory;
  main_form_class_ = form_class;
}

void ProgramRegistry::AddDefinitionCheck(DefinitionCheck check) {
  if (std::find(checks_.begin(), checks_.end(), check) == checks_.end()) checks_.push_back(check);
}

void ProgramRegistry::RunDefinitionChecks() const {
  for (const DefinitionCheck check : checks_) check();
}

void ProgramRegistry::SetCodePage(std::string name) {
  // The new page is built before the old one is freed, so a throw keeps the old one.
  code_page_ = std::make_unique<acesso::CodePage>(std::move(name));
}

ProgramRegistry& ProgramRegistry::Program() {
  static ProgramRegistry registry;
  return registry;
}

void RegisterDefinitionCheck(ProgramRegistry::DefinitionCheck check) {
  ProgramRegistry::Program().AddDefinitionCheck(check);
}

}  // namespace acesso
