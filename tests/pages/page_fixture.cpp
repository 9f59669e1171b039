/*
 * Drives the login and home pages through a headless host the way a browser would, and picks field
 * values and cookies out of the markup that comes back. Start() opens a session and must run
 * first, because it sets the session pointer and the track number that the later calls use.
 * Entrar() builds the login fields and hands them to Submit(), which posts them and takes the next
 * track number from the answer.
 */
#include "tests/pages/page_fixture.h"

#include <regex>

#include "pages/untLogin.h"
#include "tests/support/test_page.h"

namespace acesso::test {

std::optional<std::string> InputValue(std::string_view html, std::string_view name) {
  // The name goes into the pattern unescaped, and it must stand before value in the tag. The
  // result is the raw attribute text, with entities left as they are.
  const std::regex pattern("<input [^>]*name=\"" + std::string(name) +
                           "\"[^>]* value=\"([^\"]*)\"");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(html.begin(), html.end(), match, pattern)) return std::nullopt;
  return match[1].str();
}

bool IsChecked(std::string_view html, std::string_view name) {
  const std::regex pattern("<input type=\"checkbox\" name=\"" + std::string(name) +
                           "\"[^>]* checked[ >]");
  return std::regex_search(html.begin(), html.end(), pattern);
}

std::vector<std::string> SetCookies(const TWebResponse& response) {
  std::vector<std::string> out;
  for (const auto& [name, value] : response.HeaderLines()) {
    if (name == "Set-Cookie") out.push_back(value);
  }
  return out;
}

namespace {

StoredCredentials::Options ThrottledOn(const Clock& clock) {
  StoredCredentials::Options options;
  options.clock = &clock;
  return options;
}

}  // namespace

// Members initialise in declaration order, so the directory and the clock exist before the store
// that uses them. The store also outlives host_, whose registry holds only a raw pointer to it.
PageTest::PageTest() : stored_(OpenCredentials(dir_.path(), {}, ThrottledOn(throttle_clock_))) {
  stored_->Users().Add(kUser, kPassword);
  host_.registry().SetMainForm<TfrmLogin>();
  host_.registry().SetPart<CredentialStore>(stored_.get());
  host_.hooks().on_new_session = [this](TIWApplication& session) { session_ = &session; };
}

PageTest::~PageTest() = default;

std::string PageTest::Start(std::string cookie, TWebResponse* page) {
  // Both requests carry the cookie, so this one copies it and the post below moves it.
  const TWebResponse measuring = host_.Start(kChromeAgent, cookie);
  std::string id = HiddenField(measuring.Content, "IW_SessionID_");
  TWebResponse first = host_.Serve(MakeRequest(
      "POST", "/EXEC",
      {{"IW_SessionID_", id}, {"IW_TrackID_", "0"}, {"IW_width", "800"}, {"IW_height", "600"}},
      kChromeAgent, std::move(cookie)));
  track_ = std::stoi(HiddenField(first.Content, "IW_TrackID_"));
  if (page != nullptr) *page = std::move(first);
  return id;
}

TWebResponse PageTest::Submit(std::string_view id, std::string_view action, FieldList fields,
                              std::string cookie) {
  fields.emplace_back("IW_SessionID_", std::string(id));
  fields.emplace_back("IW_TrackID_", std::to_string(track_));
  fields.emplace_back("IW_Action", std::string(action));
  TWebRequest request =
      MakeRequest("POST", "/EXEC", std::move(fields), kChromeAgent, std::move(cookie));
  request.RemoteAddr = peer_;
  if (!forwarded_for_.empty()) request.AddHeader("X-Forwarded-For", forwarded_for_);
  if (!forwarded_proto_.empty()) request.AddHeader("X-Forwarded-Proto", forwarded_proto_);
  TWebResponse response = host_.Serve(std::move(request));
  const std::string track = HiddenField(response.Content, "IW_TrackID_");
  // An answer without a track leaves the old number. There is one number for the whole fixture:
  // after starting A and then B, a post to A would send B's.
  if (!track.empty()) track_ = std::stoi(track);
  return response;
}

std::size_t PageTest::OwnedPages() {
  MutexLock lock(session_->Lock());
  return session_->OwnedFormCount();
}

TWebResponse PageTest::Entrar(std::string_view id, std::string_view usuario, std::string_view senha,
                              bool lembrar, std::string cookie) {
  FieldList fields = {{"edtUsuario", std::string(usuario)}, {"edtSenha", std::string(senha)}};
  // As in a browser, a clear check box sends no field.
  if (lembrar) fields.emplace_back("ckbLembrarSenha", "on");
  return Submit(id, "btnEntrar", std::move(fields), std::move(cookie));
}

}  // namespace acesso::test
