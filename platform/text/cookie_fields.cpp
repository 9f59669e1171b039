/*
 * Cuts a Cookie header into owned, trimmed pieces, and splits a piece at its first "=" into views
 * that point into the caller's text.
 */
#include "platform/text/cookie_fields.h"

#include "platform/text/ascii.h"

namespace acesso {

std::vector<std::string> SplitCookieHeader(std::string_view header) {
  std::vector<std::string> pieces;
  while (true) {
    // Without a further ";" this is npos, and substr then takes the whole rest as the last piece.
    const std::size_t semicolon = header.find(';');
    const std::string_view piece = TrimBlanksAndControls(header.substr(0, semicolon));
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

}  // namespace acesso
