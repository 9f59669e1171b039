/*
 * Writes small shared elements through the markup writer, so escaping and line breaks follow its
 * rules.
 */
#include "platform/render/page_parts.h"

namespace acesso {
namespace {

constexpr std::string_view kDefaultCharSet = "UTF-8";

}  // namespace

void WriteCharSetMeta(MarkupWriter& out, const TIWServerSettings& server) {
  out.Start("meta").Attribute("charset", server.CharSet.empty() ? kDefaultCharSet : server.CharSet);
  out.EndLine();
}

void WriteFormStart(MarkupWriter& out, const TIWServerSettings& server) {
  out.Start("form").Attribute("method", "post").Attribute("action", "/" + server.ExecCmd);
  out.EndLine();
}

void WriteHiddenInput(MarkupWriter& out, std::string_view name, std::string_view value) {
  // An input has no end tag: EndLine closes the start tag. Name and value are both escaped as
  // attributes.
  out.Start("input").Attribute("type", "hidden").Attribute("name", name);
  out.Attribute("value", value).EndLine();
}

}  // namespace acesso
