// The request path: raw bytes through the request reader, then the session dispatcher with
// a small page and controller, as a connection thread serves them.
//
// An input is up to kMaxRequests raw requests separated by "@NEXT@". A decoded form or query
// field whose value is "@SID@" or "@TRACK@" is given the session ID or track ID of the last
// page served, so that inputs can reach the submits of a live session. A field or cookie value
// that holds the marker "@X@" and a "<" or ">" must never come back unescaped in a page.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_app.h"
#include "fuzz/fuzz_check.h"
#include "platform/core/clock.h"
#include "platform/core/log_queue.h"
#include "platform/forms/app_form.h"
#include "platform/forms/program_registry.h"
#include "platform/forms/server_controller_base.h"
#include "platform/http/request_parser.h"
#include "platform/session/session_manager.h"
#include "platform/text/cookie_codec.h"
#include "platform/text/cookie_fields.h"
#include "platform/web/web_request.h"
#include "platform/web/web_response.h"

namespace acesso::fuzz {
namespace {

constexpr std::string_view kSeparator = "@NEXT@";
constexpr int kMaxRequests = 8;
constexpr std::string_view kEchoMarker = "@X@";
// Small enough that inputs of a few KiB reach every limit.
constexpr RequestLimits kLimits{/*max_head_bytes=*/1024, /*max_body_bytes=*/2048};

struct Host {
  Host() {
    registry.SetMainForm<TFuzzPage>();
    registry.SetControllerClass<TFuzzController>();
    controller = TIWServerControllerBase::Create(registry, "/nonexistent/port.ini");
    manager = std::make_unique<SessionManager>(registry, *controller, log, clock);
  }

  ProgramRegistry registry;
  ManualClock clock;
  LogQueue log;
  std::unique_ptr<TIWServerControllerBase> controller;
  std::unique_ptr<SessionManager> manager;
};

Host& TheHost() {
  static Host host;
  return host;
}

// The value of the hidden input `name` in `html`, or "".
std::string HiddenValue(std::string_view html, std::string_view name) {
  const std::string marker = "name=\"" + std::string(name) + "\" value=\"";
  const std::size_t at = html.find(marker);
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + marker.size();
  const std::size_t end = html.find('"', start);
  return std::string(html.substr(start, end == std::string_view::npos ? 0 : end - start));
}

// The reader must come to the same outcome however the bytes arrive.
void CheckSplitReading(std::string_view bytes, const ParsedRequest& whole) {
  if (bytes.size() < 2) return;
  const std::size_t split = 1 + std::hash<std::string_view>{}(bytes) % (bytes.size() - 1);
  RequestReader reader(kLimits);
  RequestReader::State state = reader.Put(bytes.substr(0, split));
  if (state == RequestReader::State::kNeedMore) state = reader.Put(bytes.substr(split));
  if (state == RequestReader::State::kNeedMore) state = reader.Finish();
  FUZZ_CHECK((state == RequestReader::State::kDone) == whole.request.has_value());
  if (!whole.request) {
    FUZZ_CHECK(reader.RejectStatus() == whole.reject_status);
    return;
  }
  const TWebRequest split_request = reader.TakeRequest();
  FUZZ_CHECK(split_request.Method == whole.request->Method);
  FUZZ_CHECK(split_request.PathInfo == whole.request->PathInfo);
  FUZZ_CHECK(split_request.Query == whole.request->Query);
  FUZZ_CHECK(split_request.Headers == whole.request->Headers);
  FUZZ_CHECK(split_request.QueryFields == whole.request->QueryFields);
  FUZZ_CHECK(split_request.ContentFields == whole.request->ContentFields);
}

void FillPlaceholders(FieldList& fields, const std::string& session_id, const std::string& track) {
  for (auto& [name, value] : fields) {
    if (value == "@SID@") {
      value = session_id;
    } else if (value == "@TRACK@") {
      value = track;
    }
  }
}

// Posted text that the page may show: form and query values, decoded cookie values.
std::vector<std::string> MarkedValues(const TWebRequest& request) {
  std::vector<std::string> values;
  auto add = [&](std::string value) {
    if (value.find(kEchoMarker) != std::string::npos &&
        value.find_first_of("<>") != std::string::npos) {
      values.push_back(std::move(value));
    }
  };
  for (const auto& [name, value] : request.ContentFields) add(value);
  for (const auto& [name, value] : request.QueryFields) add(value);
  for (const std::string& line : request.CookieFields) {
    add(DecodeCookieValue(CookieLineValue(line), CodePage::Windows1252()));
  }
  return values;
}

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void Serve(Host& host, std::string_view bytes, std::string& session_id, std::string& track) {
  ParsedRequest parsed = ParseRequest(bytes, kLimits);
  CheckSplitReading(bytes, parsed);
  if (!parsed.request) {
    FUZZ_CHECK(parsed.reject_status >= 400 && parsed.reject_status <= 499);
    return;
  }
  TWebRequest& request = *parsed.request;
  request.RemoteAddr = "127.0.0.1";
  FillPlaceholders(request.ContentFields, session_id, track);
  FillPlaceholders(request.QueryFields, session_id, track);

  const std::vector<std::string> marked = MarkedValues(request);

  TWebResponse response;
  host.manager->Handle(request, response);

  FUZZ_CHECK(response.StatusCode >= 100 && response.StatusCode <= 599);
  // Whatever the request carried, no header line may be split or cut.
  for (const auto& [name, value] : response.HeaderLines()) {
    FUZZ_CHECK(!name.empty() && !HasLineBreakOrNul(name));
    FUZZ_CHECK(!HasLineBreakOrNul(value));
  }
  for (const std::string& value : marked)
    FUZZ_CHECK(response.Content.find(value) == std::string::npos);
  if (std::string id = HiddenValue(response.Content, "IW_SessionID_"); !id.empty()) {
    session_id = std::move(id);
    track = HiddenValue(response.Content, "IW_TrackID_");
  }
}

}  // namespace
}  // namespace acesso::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace acesso;
  using namespace acesso::fuzz;
  Host& host = TheHost();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string session_id;
  std::string track = "0";
  for (int i = 0; i < kMaxRequests && !input.empty(); ++i) {
    const std::size_t end = input.find(kSeparator);
    Serve(host, input.substr(0, end), session_id, track);
    input =
        end == std::string_view::npos ? std::string_view() : input.substr(end + kSeparator.size());
  }
  // Each input starts from no session; ending them all must free every page.
  host.manager->ResetSessions();
  FUZZ_CHECK(host.manager->Count() == 0);
  FUZZ_CHECK(TIWAppForm::LiveCount() == 0);
  host.log.Drain(std::chrono::milliseconds(0));
  return 0;
}
