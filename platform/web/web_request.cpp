#include "platform/web/web_request.h"

#include "platform/text/ascii.h"
#include "platform/text/cookie_fields.h"

namespace acesso {

std::string TStrings::Values(std::string_view name) const {
  for (const std::string& line : lines_) {
    if (EqualsIgnoreCase(CookieLineName(line), name)) return std::string(CookieLineValue(line));
  }
  return {};
}

std::string TWebRequest::GetFieldByName(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

std::optional<std::string> TWebRequest::Field(std::string_view name) const {
  for (const FieldList* list : {&ContentFields, &QueryFields}) {
    for (const auto& [key, value] : *list) {
      if (key == name) return value;
    }
  }
  return std::nullopt;
}

void TWebRequest::AddHeader(std::string name, std::string value) {
  if (EqualsIgnoreCase(name, "Cookie")) {
    for (std::string& piece : SplitCookieHeader(value)) CookieFields.Add(std::move(piece));
  }
  Headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace acesso
