#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/browser/user_agent.h"
#include "platform/forms/controls.h"
#include "platform/forms/graphics.h"
#include "platform/forms/stored_definition.h"

namespace acesso {

class TIWAppForm;
class TIWApplication;  // the session, in platform/session; it implements TIWFormOwner

// What a page needs of the session that owns it.
class TIWFormOwner {
 public:
  virtual TIWApplication* AsWebApplication() = 0;
  // Takes ownership of a new page; it lives until the session ends.
  virtual TIWAppForm& AdoptForm(std::unique_ptr<TIWAppForm> form) = 0;
  // Makes `form` the active page (appends it to the shown pages unless it is last).
  virtual void ShowForm(TIWAppForm& form) = 0;

 protected:
  ~TIWFormOwner() = default;
};

// Which connections may show a page (ConnectionMode); stored, read by nothing yet.
enum class TConnectionMode : std::uint8_t { cmAny, cmSecure, cmNonSecure };

// Page-level settings of a stored form definition.
struct TIWPageSettings {
  int Width = 0, Height = 0;
  TColor BGColor;
  bool RenderInvisibleControls = false;
  bool AllowPageAccess = true;
  TConnectionMode ConnectionMode = TConnectionMode::cmAny;
  BrowserSet SupportedBrowsers;  // empty: every browser the server supports
  bool BrowserSecurityCheck = true;
  bool BackgroundFixed = false;
  bool HandleTabs = false;
  bool LeftToRight = true;
  bool LockUntilLoaded = true;
  bool LockOnSubmit = true;
  bool ShowHint = true;
  bool XPTheme = true;
  int DesignLeft = 0, DesignTop = 0;
  std::string Title;
};

// A page class: its name, its parsed and validated stored definition (control prototypes
// in definition order), its published control fields and handlers. Built once, immutable.
class TIWFormClass {
 public:
  using FieldBinder = void (*)(TIWAppForm& page, TIWControl& control);
  struct FieldBinding {
    std::string name;
    FieldBinder bind;
    // True when the control's class fits the field's type.
    bool (*accepts)(const TIWControl& control);
  };
  struct HandlerBinding {
    std::string name;
    TNotifyEvent call;
  };

  // Builds a form class; Build() parses the definition and checks every control class,
  // setting, field and handler name, throwing Error with the file position on a mismatch.
  template <class Page>
  class Builder {
   public:
    Builder(std::string class_name, std::string_view definition, std::string origin)
        : class_name_(std::move(class_name)), definition_(definition), origin_(std::move(origin)) {}

    // Publishes a control field: `.Control<&TfrmLogin::edtUsuario>("edtUsuario")`.
    template <auto field>
    Builder& Control(std::string name) {
      using ControlType =
          std::remove_pointer_t<std::remove_reference_t<decltype(std::declval<Page&>().*field)>>;
      fields_.push_back(
          {std::move(name),
           [](TIWAppForm& page, TIWControl& control) {
             static_cast<Page&>(page).*field = static_cast<ControlType*>(&control);
           },
           [](const TIWControl& c) { return dynamic_cast<const ControlType*>(&c) != nullptr; }});
      return *this;
    }
    // Publishes a handler: `.Handler<&TfrmLogin::btnEntrarClick>("btnEntrarClick")`.
    template <void (Page::*method)(TObject&)>
    Builder& Handler(std::string name) {
      handlers_.push_back({std::move(name), [](TIWAppForm& page, TObject& sender) {
                             (static_cast<Page&>(page).*method)(sender);
                           }});
      return *this;
    }
    TIWFormClass Build() {
      return TIWFormClass(std::move(class_name_), definition_, std::move(origin_),
                          std::move(fields_), std::move(handlers_));
    }

   private:
    std::string class_name_;
    std::string_view definition_;
    std::string origin_;
    std::vector<FieldBinding> fields_;
    std::vector<HandlerBinding> handlers_;
  };

  const std::string& ClassName() const { return class_name_; }
  const std::string& ObjectName() const { return object_name_; }
  const TIWPageSettings& PageSettings() const { return page_settings_; }
  // Control prototypes with every stored setting applied, in definition order.
  std::span<const std::unique_ptr<TIWControl>> Prototypes() const { return prototypes_; }
  const std::vector<FieldBinding>& Fields() const { return fields_; }
  TNotifyEvent OnCreate() const { return on_create_; }
  // The handler published under `name`, or nullptr.
  TNotifyEvent FindHandler(std::string_view name) const;

 private:
  TIWFormClass(std::string class_name, std::string_view definition, std::string origin,
               std::vector<FieldBinding> fields, std::vector<HandlerBinding> handlers);
  const TIWControl* FindControlPrototype(std::string_view name) const;

  std::string class_name_;
  std::string object_name_;
  TIWPageSettings page_settings_;
  std::vector<std::unique_ptr<TIWControl>> prototypes_;
  std::vector<FieldBinding> fields_;
  std::vector<HandlerBinding> handlers_;
  TNotifyEvent on_create_ = nullptr;
};

// A page. Created only through CreateForm, owned by its session until the session ends.
class TIWAppForm : public TObject {
 public:
  TIWAppForm(TIWFormOwner* owner, const TIWFormClass& form_class);
  ~TIWAppForm() override;
  TIWAppForm(const TIWAppForm&) = delete;
  TIWAppForm& operator=(const TIWAppForm&) = delete;

  // The session that owns this page.
  TIWApplication* WebApplication() const { return owner_->AsWebApplication(); }
  // Makes this page the session's active page; the current response renders it.
  void Show();

  const TIWFormClass& FormClass() const { return *form_class_; }
  const std::string& Name() const { return form_class_->ObjectName(); }
  // The page's controls, in definition order.
  std::span<const std::unique_ptr<TIWControl>> Controls() const { return controls_; }
  TIWControl* FindControl(std::string_view name) const;
  // Page objects alive in the process, for tests and the console.
  static int LiveCount() { return live_.load(std::memory_order_relaxed); }
  // Size in the browser: the window measured at session start (0 until measured).
  int ClientWidth = 0, ClientHeight = 0;

  // Creates a page of class Page owned by `owner`: controls from the stored definition,
  // fields bound, ownership passed to the session, then OnCreate run. Errors from OnCreate
  // propagate; the page stays owned by the session.
  template <class Page>
  static Page& CreateForm(TIWFormOwner* owner) {
    auto page = std::make_unique<Page>(owner);
    Page& ref = *page;
    ref.LoadControls();
    owner->AdoptForm(std::move(page));
    ref.FireOnCreate();
    return ref;
  }

  using Factory = TIWAppForm& (*)(TIWFormOwner* owner);
  // CreateForm<Page> as a plain function.
  template <class Page>
  static Factory FactoryOf() {
    return [](TIWFormOwner* owner) -> TIWAppForm& { return CreateForm<Page>(owner); };
  }

  // Makes Page the main page of every new session in the program's registry, and has its
  // definition checked at start-up. Call from module initialisation of the page's unit.
  template <class Page>
  static void SetAsMainForm() {
    RegisterMainForm(FactoryOf<Page>(), &Page::FormClass, [] { Page::FormClass(); });
  }
  // Has the definition of Page checked at start-up by the program's registry. Call from
  // module initialisation of every page unit that is not the main page's.
  template <class Page>
  static void RegisterFormClass() {
    RegisterCheck([] { Page::FormClass(); });
  }

 private:
  void LoadControls();
  void FireOnCreate();
  static void RegisterMainForm(Factory factory, const TIWFormClass& (*form_class)(),
                               void (*check)());
  static void RegisterCheck(void (*check)());

  static inline std::atomic<int> live_{0};

  TIWFormOwner* owner_;
  const TIWFormClass* form_class_;
  std::vector<std::unique_ptr<TIWControl>> controls_;
};

}  // namespace acesso
