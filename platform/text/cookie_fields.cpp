#include "platform/text/cookie_fields.h"

namespace acesso {
namespace {

bool IsBlankOrControl(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c <= 0x20 || c == 0x7F;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlankOrControl(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlankOrControl(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<std::string> SplitCookieHeader(std::string_view header) {
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t semicolon = header.find(';');
    const std::string_view piece = Trim(header.substr(0, semicolon));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (semicolon == std::string_view::npos) break;
    header.remove_prefix(semicolon + 1);
  }
  return pieces;
}

std::string_view CookieLineName(std::string_view line) { return line.substr(0, line.find('=')); }

std::string_view CookieLineValue(std::string_view line) {
  const std::size_t equals = line.find('=');
  return equals == std::string_view::npos ? std::string_view() : line.substr(equals + 1);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace acesso
