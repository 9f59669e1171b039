#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace acesso {

// ASCII text helpers shared by the layers above; bytes >= 0x80 are never letters or blanks.

// True when a and b are equal, ASCII letters compared without regard to case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// `text` without leading and trailing ASCII white space (blank, \t \n \v \f \r).
std::string_view TrimSpace(std::string_view text);
// `text` without leading and trailing blanks and control characters (bytes up to 0x20, 0x7F).
std::string_view TrimBlanksAndControls(std::string_view text);

// True when `text` is one or more ASCII digits and nothing else.
bool IsDigits(std::string_view text);
// `text` as a whole decimal integer (std::from_chars: an optional '-', then digits; no blanks,
// no '+') within [min, max]; nullopt when it is anything else.
std::optional<int> ParseDecimal(std::string_view text, int min, int max);

// Appends the `digits` lowest hex digits of `value`, upper case, most significant first.
void AppendHexUpper(std::string& out, std::uint32_t value, int digits);

}  // namespace acesso
