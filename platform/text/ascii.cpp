#include "platform/text/ascii.h"

#include <algorithm>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/beast/core/string.hpp>
#include <charconv>

namespace acesso {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return boost::beast::iequals(a, b);
}

// Ranges of char, not locale classes: the classes would cost a facet lookup per character,
// and bytes >= 0x80 fall in no range whether char is signed or not.
std::string_view TrimSpace(std::string_view text) {
  using boost::algorithm::is_from_range;
  return boost::algorithm::trim_copy_if(text, is_from_range('\t', '\r') || is_from_range(' ', ' '));
}

std::string_view TrimBlanksAndControls(std::string_view text) {
  using boost::algorithm::is_from_range;
  return boost::algorithm::trim_copy_if(text,
                                        is_from_range('\0', ' ') || is_from_range('\x7F', '\x7F'));
}

bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int> ParseDecimal(std::string_view text, int min, int max) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || stop != end || value < min || value > max) return std::nullopt;
  return value;
}

void AppendHexUpper(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xFu];
}

}  // namespace acesso
