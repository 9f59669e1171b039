// Rendering of the login page as a session renders it after the measuring post, with and
// without the alert of an empty field; and the window-measuring page of a new session.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/ServerController.h"
#include "pages/untLogin.h"
#include "platform/browser/user_agent.h"
#include "platform/forms/program_registry.h"
#include "platform/forms/server_controller_base.h"
#include "platform/render/page_renderer.h"
#include "platform/web/web_response.h"

namespace acesso {
namespace {

constexpr std::string_view kSessionId = "F5xQ4gGxN7qUQmnlhwPnUm23";

// The program's own server settings: its controller's stored definition, no port override.
const TIWServerSettings& ServerSettings() {
  static const std::unique_ptr<TIWServerControllerBase> kController = [] {
    ProgramRegistry registry;
    registry.SetControllerClass<TIWServerController>();
    return TIWServerControllerBase::Create(registry,
                                           std::filesystem::path("/nonexistent/port.ini"));
  }();
  return kController->Settings();
}

// The context stores the addresses of the page and server settings, so both must outlive it.
// Callers keep `alerts` in a named local declared before the context, so it lives longer too.
PageContext LoginContext(const std::vector<std::string>& alerts) {
  const TIWFormClass& login = TfrmLogin::FormClass();
  PageContext context;
  context.session_id = kSessionId;
  context.track_id = 1;
  context.form_name = login.ObjectName();
  context.form_class = login.ClassName();
  context.page = &login.PageSettings();
  context.controls = login.Prototypes();
  context.window_width = 1280;
  context.window_height = 800;
  context.alerts = alerts;
  context.server = &ServerSettings();
  // Classified once while the context is built, so the rendering benchmarks don't include this
  // cost.
  context.browser = ClassifyUserAgent(
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36");
  return context;
}

// The context is prepared before the loop; only rendering and the release of the resulting string
// are timed.
void BM_RenderLoginPage(benchmark::State& state) {
  const std::vector<std::string> alerts;
  const PageContext context = LoginContext(alerts);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string html = RenderPage(context);
    // Overwritten rather than summed: the counter reports the size of one page, the same context
    // being rendered each time.
    bytes = html.size();
    benchmark::DoNotOptimize(html);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderLoginPage);

// Differs from BM_RenderLoginPage only in its one alert, so the gap between the two times is the
// cost of rendering that alert.
void BM_RenderLoginPageWithAlert(benchmark::State& state) {
  const std::vector<std::string> alerts = {"É necessário especificar Usuário e Senha!"};
  const PageContext context = LoginContext(alerts);
  for (auto _ : state) {
    std::string html = RenderPage(context);
    benchmark::DoNotOptimize(html);
  }
}
BENCHMARK(BM_RenderLoginPageWithAlert);

void BM_WriteMeasuringPage(benchmark::State& state) {
  // Fetched before the loop, so that creating the controller on a first call is not timed.
  const TIWServerSettings& server = ServerSettings();
  for (auto _ : state) {
    // A new response for each iteration, so nothing written by the previous one is carried over;
    // its construction and destruction are part of the measured time.
    TWebResponse response;
    WriteMeasuringPage(response, kSessionId, server);
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_WriteMeasuringPage);

}  // namespace
}  // namespace acesso
