/*
 * Turns a stored form definition into an immutable page class and builds pages from it. The
 * TIWFormClass constructor parses the text, fills the page settings, makes one prototype per child
 * object and checks handler and field names, so a mismatch shows before a page exists. CreateForm
 * then drives each page: LoadControls clones the prototypes and binds the page's fields, the
 * session adopts the page, and FireOnCreate runs its handler. The registration functions hand the
 * main page and the definition checks to the program's registry.
 */
#include "platform/forms/app_form.h"

#include <array>
#include <map>

#include "platform/forms/program_registry.h"

namespace acesso {
namespace {

constexpr std::array<EnumName<TConnectionMode>, 3> kConnectionModeNames = {{
    {"cmAny", TConnectionMode::cmAny},
    {"cmSecure", TConnectionMode::cmSecure},
    {"cmNonSecure", TConnectionMode::cmNonSecure},
}};

// Applies one page-level setting; OnCreate is resolved by the caller.
void SetPageProperty(TIWPageSettings& page, const StoredSetting& s, const StoredObject& where) {
  constexpr int kMaxSize = 100'000;
  using P = TIWPageSettings;
  // Built on the first call and shared by later ones. Sizes start at 0, while the design position
  // may be negative.
  static const SettingTable<TIWPageSettings> kTable = {
      Bind("Width", &P::Width, IntValue{0, kMaxSize}),
      Bind("Height", &P::Height, IntValue{0, kMaxSize}),
      Bind("BGColor", &P::BGColor, ColourValue{}),
      Bind("RenderInvisibleControls", &P::RenderInvisibleControls, BoolValue{}),
      Bind("AllowPageAccess", &P::AllowPageAccess, BoolValue{}),
      Bind("ConnectionMode", &P::ConnectionMode, EnumValue{kConnectionModeNames}),
      Bind("SupportedBrowsers", &P::SupportedBrowsers,
           SetValue{kBrowserFamilyNames, ": unknown browser family "}),
      Bind("BrowserSecurityCheck", &P::BrowserSecurityCheck, BoolValue{}),
      Bind("Background.Fixed", &P::BackgroundFixed, BoolValue{}),
      Bind("HandleTabs", &P::HandleTabs, BoolValue{}),
      Bind("LeftToRight", &P::LeftToRight, BoolValue{}),
      Bind("LockUntilLoaded", &P::LockUntilLoaded, BoolValue{}),
      Bind("LockOnSubmit", &P::LockOnSubmit, BoolValue{}),
      Bind("ShowHint", &P::ShowHint, BoolValue{}),
      Bind("XPTheme", &P::XPTheme, BoolValue{}),
      Bind("DesignLeft", &P::DesignLeft, IntValue{-kMaxSize, kMaxSize}),
      Bind("DesignTop", &P::DesignTop, IntValue{-kMaxSize, kMaxSize}),
      Bind("Title", &P::Title, TextValue{}),
  };
  kTable.Apply(page, s, where);
}

}  // namespace

// The arguments are moved into the members first, so the body must read class_name_, fields_ and
// handlers_, not the parameters, which are empty or unspecified by then.
TIWFormClass::TIWFormClass(std::string class_name, std::string_view definition, std::string origin,
                           std::vector<FieldBinding> fields, std::vector<HandlerBinding> handlers)
    : class_name_(std::move(class_name)),
      fields_(std::move(fields)),
      handlers_(std::move(handlers)) {
  const StoredObject root = ParseStoredDefinition(definition, origin);
  // Catches a definition paired with the wrong page class before any of its settings are applied.
  if (root.class_name != class_name_) {
    FailAt(origin, root.line,
           "the definition is of class " + root.class_name + ", not " + class_name_);
  }
  object_name_ = root.name;

  auto resolve = [&](const StoredSetting& s, const StoredObject& where) {
    const std::string& name = AsText(s, where);
    TNotifyEvent handler = FindHandler(name);
    if (handler == nullptr) {
      FailAt(origin, s.line, "unknown handler " + name + " of class " + class_name_);
    }
    return handler;
  };
  for (const StoredSetting& s : root.settings) {
    // OnCreate needs the handler list, which SetPageProperty does not have, so it is taken out
    // here.
    if (s.name == "OnCreate") {
      on_create_ = resolve(s, root);
    } else {
      SetPageProperty(page_settings_, s, root);
    }
  }

  // Prototypes do not keep their line, so it is remembered here for the field errors below.
  std::map<std::string, int, std::less<>> control_lines;
  for (const StoredObject& child : root.children) {
    std::unique_ptr<TIWControl> control = NewControl(child.class_name);
    if (!control) FailAt(origin, child.line, "unknown control class " + child.class_name);
    // Names must be unique: with two controls of one name, FindControl would return the first
    // while LoadControls left the field bound to the last.
    if (FindControlPrototype(child.name) != nullptr) {
      FailAt(origin, child.line, "a second control named " + child.name);
    }
    control->Name = child.name;
    // Only a default: a stored FriendlyName, applied in the loop below, replaces it.
    control->FriendlyName = child.name;
    for (const StoredSetting& s : child.settings) {
      // Must come before resolve: it rejects OnClick on a control that does not submit, such as a
      // label.
      control->SetProperty(s, child);
      if (s.name == "OnClick") control->OnClick = resolve(s, child);
    }
    prototypes_.push_back(std::move(control));
    control_lines.emplace(child.name, child.line);
  }

  // Passing `accepts` here is what makes the unchecked static_cast in each field's `bind` valid
  // later.
  for (const FieldBinding& field : fields_) {
    const TIWControl* control = FindControlPrototype(field.name);
    if (control == nullptr || !field.accepts(*control)) {
      FailAt(origin, control == nullptr ? root.line : control_lines.find(field.name)->second,
             "class " + class_name_ + " publishes " + field.name +
                 (control == nullptr ? ", which the definition does not declare"
                                     : ", but the definition declares it as " +
                                           std::string(control->ClassName())));
    }
  }
}

// Exact match in order of publication; if a name was published twice, the first wins.
TNotifyEvent TIWFormClass::FindHandler(std::string_view name) const {
  for (const HandlerBinding& handler : handlers_) {
    if (handler.name == name) return handler.call;
  }
  return nullptr;
}

const TIWControl* TIWFormClass::FindControlPrototype(std::string_view name) const {
  for (const auto& control : prototypes_) {
    if (control->Name == name) return control.get();
  }
  return nullptr;
}

TIWAppForm::TIWAppForm(TIWFormOwner* owner, const TIWFormClass& form_class)
    : owner_(owner), form_class_(&form_class) {
  // Relaxed is enough, as the count orders no other memory.
  live_.fetch_add(1, std::memory_order_relaxed);
}

TIWAppForm::~TIWAppForm() { live_.fetch_sub(1, std::memory_order_relaxed); }

void TIWAppForm::Show() { owner_->ShowForm(*this); }

// Finds nothing until LoadControls has run, so a page's constructor cannot look up controls. The
// page keeps ownership of the result.
TIWControl* TIWAppForm::FindControl(std::string_view name) const {
  for (const auto& control : controls_) {
    if (control->Name == name) return control.get();
  }
  return nullptr;
}

void TIWAppForm::LoadControls() {
  // Sized once: grown by doubling, every session's page would hold room for up to twice its
  // controls.
  controls_.reserve(form_class_->Prototypes().size());
  for (const auto& prototype : form_class_->Prototypes()) {
    std::unique_ptr<TIWControl> control = prototype->Clone();
    control->Parent = this;
    // A bound field points at the control object itself, which stays put when its unique_ptr moves
    // into controls_.
    for (const TIWFormClass::FieldBinding& field : form_class_->Fields()) {
      if (field.name == control->Name) field.bind(*this, *control);
    }
    controls_.push_back(std::move(control));
  }
}

void TIWAppForm::FireOnCreate() {
  // The page is both the target and the sender; without a stored OnCreate nothing runs.
  if (TNotifyEvent on_create = form_class_->OnCreate()) on_create(*this, *this);
}

void TIWAppForm::RegisterMainForm(Factory factory, const TIWFormClass& (*form_class)(),
                                  void (*check)()) {
  ProgramRegistry& registry = ProgramRegistry::Program();
  registry.SetMainForm(factory, form_class);
  registry.AddDefinitionCheck(check);
}

void TIWAppForm::RegisterCheck(void (*check)()) {
  ProgramRegistry::Program().AddDefinitionCheck(check);
}

}  // namespace acesso
