#pragma once

#include <string>
#include <string_view>

#include "platform/text/code_page.h"

namespace acesso {

// Encodes Unicode text for a cookie header: converted to the code page, then letters,
// digits and !$'()*-.@_ unchanged, a blank as "+", every other byte as "%XX" (upper case).
std::string EncodeCookieValue(std::string_view text, const CodePage& cp);

// Undoes EncodeCookieValue: "+" is a blank, "%" with two hex digits (either case) a byte;
// a "%" without two hex digits after it stays literal. Returns UTF-8.
std::string DecodeCookieValue(std::string_view wire, const CodePage& cp);

}  // namespace acesso
