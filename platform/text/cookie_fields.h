#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace acesso {

// Splits one Cookie header value at every ";" and trims blanks and control characters from
// both ends of each piece; empty pieces are dropped. Pieces keep the browser's order and
// are "name=value" text as sent (not decoded).
std::vector<std::string> SplitCookieHeader(std::string_view header);

// The text before the first "=" of a "name=value" line (the whole line when it has none).
std::string_view CookieLineName(std::string_view line);
// The text after the first "=" (empty when there is none).
std::string_view CookieLineValue(std::string_view line);

}  // namespace acesso
