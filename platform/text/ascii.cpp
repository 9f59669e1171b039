#include "platform/text/ascii.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/beast/core/string.hpp>
#include <locale>

namespace acesso {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return boost::beast::iequals(a, b);
}

std::string_view TrimSpace(std::string_view text) {
  // The classic locale's classes are the ASCII ones, whatever locale the process runs in.
  return boost::algorithm::trim_copy_if(text, boost::algorithm::is_space(std::locale::classic()));
}

std::string_view TrimBlanksAndControls(std::string_view text) {
  const std::locale& classic = std::locale::classic();
  return boost::algorithm::trim_copy_if(
      text, boost::algorithm::is_space(classic) || boost::algorithm::is_cntrl(classic));
}

void AppendHexUpper(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xFu];
}

}  // namespace acesso
