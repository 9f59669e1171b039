#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/forms/app_form.h"
#include "platform/forms/server_controller_base.h"
#include "platform/text/code_page.h"

namespace acesso {

class TApplication;

// What the program is made of, gathered at start and handed by reference to the session
// manager and the standalone server, which read nothing process-wide: the main page, the
// server controller class, the start-up definition checks, the parts the program lends to its
// own pages, the code page of the remembered-login cookies and the source of session IDs. Filled
// before any request thread starts and only read afterwards, so it needs no lock. Tests make their
// own.
class ProgramRegistry {
 public:
  using FormClassAccessor = const TIWFormClass& (*)();
  using ControllerClassAccessor = std::function<const TIWServerControllerBase::TControllerClass&()>;
  using DefinitionCheck = void (*)();
  using SessionIdSource = std::function<std::string()>;

  // Nothing registered; code page Windows-1252; session IDs of 18 random bytes (NewRandomId).
  ProgramRegistry();
  ProgramRegistry(const ProgramRegistry&) = delete;
  ProgramRegistry& operator=(const ProgramRegistry&) = delete;

  // Makes Page the main page of every new session; its definition is checked at start.
  template <class Page>
  void SetMainForm() {
    SetMainForm(TIWAppForm::FactoryOf<Page>(), &Page::FormClass);
    AddDefinitionCheck([] { Page::FormClass(); });
  }
  void SetMainForm(TIWAppForm::Factory factory, FormClassAccessor form_class);
  // The main page's factory and class accessor, or nullptr before SetMainForm.
  TIWAppForm::Factory MainFormFactory() const { return main_form_factory_; }
  FormClassAccessor MainFormClass() const { return main_form_class_; }

  // Makes C (with `static const TControllerClass& ControllerClass()`) the controller class.
  template <class C>
  void SetControllerClass() {
    SetControllerClass(ControllerClassAccessor(&C::ControllerClass));
  }
  void SetControllerClass(ControllerClassAccessor accessor) {
    controller_class_ = std::move(accessor);
  }
  // The controller class accessor; empty before SetControllerClass.
  const ControllerClassAccessor& ControllerClass() const { return controller_class_; }

  // Adds a start-up check of a definition compiled into the program (once per function).
  void AddDefinitionCheck(DefinitionCheck check);
  // Runs every check in the order added; the first Error goes through.
  void RunDefinitionChecks() const;

  // Lends `part` to the program's pages under the type T, which the call names (nullptr: takes
  // it back). The platform only carries it: what a part is, is the program's business. `part`
  // must outlive every session.
  template <class T>
  void SetPart(std::type_identity_t<T>* part) {
    parts_[&kPartKey<T>] = part;
  }
  // The part lent under exactly T, or nullptr.
  template <class T>
  T* Part() const {
    const auto found = parts_.find(&kPartKey<T>);
    return found == parts_.end() ? nullptr : static_cast<T*>(found->second);
  }

  // Replaces the code page by the iconv code page `name`; throws Error when iconv lacks it.
  void SetCodePage(std::string name);
  const acesso::CodePage& CodePage() const { return *code_page_; }

  // The program's source of session IDs: 18 random bytes from the CSPRNG in base64url, after
  // "`instance`." when an instance name is given (so a balancer in front can tell instances
  // apart). `instance` must be base64url-safe text without ".".
  static SessionIdSource RandomSessionIds(std::string instance = {});
  // The instance name a session ID of RandomSessionIds starts with ("a1" of "a1.Xy..."), which
  // a balancer routes by; "" for an ID without one. The rest of the ID is the secret.
  static std::string InstanceOf(std::string_view id) {
    const std::size_t dot = id.find('.');
    return dot == std::string_view::npos ? std::string() : std::string(id.substr(0, dot));
  }
  // Replaces the source of new session IDs (tests make IDs collide with it).
  void SetSessionIdSource(SessionIdSource source) { session_ids_ = std::move(source); }
  // A new session ID from the source; throws what the source throws.
  std::string NewSessionId() const { return session_ids_(); }

 private:
  // The program's one registry, written by the start-up fronts (TIWAppForm::SetAsMainForm,
  // SetServerControllerClass, RegisterDefinitionCheck) during module initialisation and handed
  // on by the application object. Made on first use, so the order of modules does not matter.
  static ProgramRegistry& Program();
  friend class TIWAppForm;
  friend class TIWServerControllerBase;
  friend class TApplication;
  friend void RegisterDefinitionCheck(DefinitionCheck check);

  TIWAppForm::Factory main_form_factory_ = nullptr;
  FormClassAccessor main_form_class_ = nullptr;
  ControllerClassAccessor controller_class_;
  std::vector<DefinitionCheck> checks_;
  // One key per type: the address of its own instance of this variable.
  template <class T>
  static constexpr char kPartKey = 0;
  std::map<const void*, void*> parts_;
  std::unique_ptr<acesso::CodePage> code_page_;
  SessionIdSource session_ids_;
};

// Has `check` run at start-up by the program's registry. Call from module initialisation.
void RegisterDefinitionCheck(ProgramRegistry::DefinitionCheck check);

}  // namespace acesso
