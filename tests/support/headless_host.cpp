#include "tests/support/headless_host.h"

#include <regex>

#include "platform/forms/app_form.h"
#include "tests/support/test_page.h"

namespace acesso::test {

std::string HiddenField(std::string_view html, std::string_view name) {
  // The name enters the pattern as it is, so it must hold no regex metacharacters. The value is
  // returned as written in the page, with entities still encoded.
  const std::regex pattern("<input type=\"hidden\" name=\"" + std::string(name) +
                           "\" value=\"([^\"]*)\">");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(html.begin(), html.end(), match, pattern)) return {};
  return match[1].str();
}

TWebRequest MakeRequest(std::string method, std::string path, FieldList fields,
                        std::string_view user_agent, std::string cookie) {
  TWebRequest request;
  request.Method = std::move(method);
  request.PathInfo = std::move(path);
  request.RemoteAddr = "127.0.0.1";
  request.AddHeader("User-Agent", std::string(user_agent));
  if (!cookie.empty()) request.AddHeader("Cookie", std::move(cookie));
  request.ContentFields = std::move(fields);
  return request;
}

HeadlessHost::HeadlessHost(std::string_view controller_definition,
                           const std::function<void(ProgramRegistry&)>& configure,
                           SessionEvents* events)
    : controller_class_(TTestController::MakeClass(
          controller_definition.empty() ? kTestControllerDefinition : controller_definition)) {
  registry_.SetMainForm<TTestPage>();
  registry_.SetControllerClass(
      [this]() -> const TIWServerControllerBase::TControllerClass& { return controller_class_; });
  if (configure) configure(registry_);
  controller_ = TIWServerControllerBase::Create(registry_, "/nonexistent/port.ini");
  static_cast<TTestController&>(*controller_).hooks = &hooks_;
  manager_ = std::make_unique<SessionManager>(registry_, *controller_, log_, clock_, events);
}

HeadlessHost::~HeadlessHost() {
  // The manager was made with the controller and goes first, while the registry, hooks, log and
  // clock still exist.
  manager_.reset();
  controller_.reset();
}

TWebResponse HeadlessHost::Serve(TWebRequest request) {
  TWebResponse response;
  manager_->Handle(request, response);
  return response;
}

TWebResponse HeadlessHost::Start(std::string_view user_agent, std::string cookie) {
  return Serve(MakeRequest("GET", "/", {}, user_agent, std::move(cookie)));
}

std::string HeadlessHost::StartSession(std::string_view user_agent, TWebResponse* first_page) {
  // The measuring page carries the new ID in a hidden field; the post returns it with track 0 and
  // a window size. Without that field the ID is empty and the post is still sent.
  std::string id = HiddenField(Start(user_agent).Content, "IW_SessionID_");
  TWebResponse page = Serve(MakeRequest(
      "POST", "/EXEC",
      {{"IW_SessionID_", id}, {"IW_TrackID_", "0"}, {"IW_width", "1024"}, {"IW_height", "700"}},
      user_agent));
  if (first_page != nullptr) *first_page = std::move(page);
  return id;
}

TWebResponse HeadlessHost::Submit(std::string_view id, int track, std::string_view action,
                                  FieldList fields, std::string_view user_agent) {
  fields.emplace_back("IW_SessionID_", std::string(id));
  fields.emplace_back("IW_TrackID_", std::to_string(track));
  fields.emplace_back("IW_Action", std::string(action));
  return Serve(MakeRequest("POST", "/EXEC", std::move(fields), user_agent));
}

}  // namespace acesso::test
