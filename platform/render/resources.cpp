/*
 * Answers requests below "/iwres/" from memory: the script, style sheet and image come from
 * strings embedded in the program, the readiness answer from a flag the caller passes in.
 * WriteResource does not know the name "ready", so the caller has to send that one to
 * WriteReadiness.
 */
#include <string_view>

#include "platform/render/page_renderer.h"

namespace acesso::embedded {
extern const std::string_view kRenderPageJs;
extern const std::string_view kRenderPageCss;
extern const std::string_view kRenderLoadingSvg;
}  // namespace acesso::embedded

namespace acesso {

bool WriteResource(std::string_view name, TWebResponse& response) {
  struct Resource {
    std::string_view name;
    std::string_view content_type;
    const std::string_view* content;
  };
  static const Resource kResources[] = {
      {"page.js", "text/javascript; charset=UTF-8", &embedded::kRenderPageJs},
      {"page.css", "text/css; charset=UTF-8", &embedded::kRenderPageCss},
      {"loading.svg", "image/svg+xml", &embedded::kRenderLoadingSvg},
  };
  for (const Resource& resource : kResources) {
    // The match is exact and case-sensitive; with no match the response stays untouched.
    if (resource.name != name) continue;
    response.StatusCode = 200;
    response.ReasonString.clear();
    response.ContentType = std::string(resource.content_type);
    // 86400 seconds is one day. The addresses carry no version, so a browser may use an old copy
    // that long after a change.
    response.SetCustomHeader("Cache-Control", "public, max-age=86400");
    response.Content = std::string(*resource.content);
    return true;
  }
  return false;
}

void WriteReadiness(TWebResponse& response, bool ready) {
  response.StatusCode = ready ? 200 : 503;
  response.ReasonString.clear();
  response.ContentType = "text/plain; charset=UTF-8";
  response.SetCustomHeader("Cache-Control", "no-store");
  response.Content = ready ? "ready\n" : "draining\n";
}

}  // namespace acesso
