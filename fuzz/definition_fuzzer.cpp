// The stored-definition loader: any text, read as a page's or the controller's definition,
// either loads or fails with acesso::Error; whatever loads also renders.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_app.h"
#include "fuzz/fuzz_check.h"
#include "platform/core/error.h"
#include "platform/forms/app_form.h"
#include "platform/forms/program_registry.h"
#include "platform/forms/server_controller_base.h"
#include "platform/forms/stored_definition.h"
#include "platform/render/page_renderer.h"
#include "platform/web/web_response.h"

namespace acesso::fuzz {
namespace {

void RenderClass(const TIWFormClass& form_class) {
  const TIWServerSettings server;
  PageContext context;
  context.session_id = "fuzz";
  context.track_id = 1;
  context.form_name = form_class.ObjectName();
  context.form_class = form_class.ClassName();
  context.page = &form_class.PageSettings();
  context.controls = form_class.Prototypes();
  context.window_width = 1024;
  context.window_height = 700;
  context.server = &server;
  context.browser = {BrowserFamily::kChrome, BrowserLevel::kHtml40, SpecialDevice::kNone};
  const std::string html = RenderPage(context);
  FUZZ_CHECK(!html.empty());
}

void LoadPage(std::string_view text, const std::string& class_name) {
  try {
    RenderClass(TFuzzPage::BuildClass(class_name, text));
  } catch (const Error&) {
  }
}

// The fuzz controller's class, with the definition and class name of the current input.
TIWServerControllerBase::TControllerClass& LoadedClass() {
  static TIWServerControllerBase::TControllerClass loaded = TFuzzController::ControllerClass();
  return loaded;
}

struct TLoadedController {
  static const TIWServerControllerBase::TControllerClass& ControllerClass() {
    return LoadedClass();
  }
};

void LoadController(std::string_view text, const std::string& class_name) {
  LoadedClass().class_name = class_name;
  LoadedClass().definition = text;
  ProgramRegistry registry;
  registry.SetControllerClass<TLoadedController>();
  try {
    const auto controller = TIWServerControllerBase::Create(registry, "/nonexistent/port.ini");
    TWebResponse response;
    WriteMeasuringPage(response, "fuzz", controller->Settings());
    WriteErrorPage(response, controller->Settings(), "fuzz");
    WriteTimeoutPage(response, controller->Settings());
  } catch (const Error&) {
  }
}

}  // namespace
}  // namespace acesso::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace acesso;
  using namespace acesso::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string class_name = "TFuzzPage";
  try {
    const StoredObject root = ParseStoredDefinition(text, "fuzz.toml");
    // Loaded under its own class name, so that a mismatch does not stop at the first line.
    class_name = root.class_name;
  } catch (const Error&) {
  }
  LoadPage(text, class_name);
  LoadController(text, class_name);
  return 0;
}
