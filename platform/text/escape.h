#pragma once

#include <string>
#include <string_view>

namespace acesso {

// Text for an HTML text node or a quoted attribute value: & < > " ' become character
// references. Input is UTF-8 and passes through otherwise unchanged.
std::string HtmlEscape(std::string_view text);

// Like HtmlEscape, and each line feed becomes "<br>" (captions shown as plain text).
std::string HtmlEscapeMultiline(std::string_view text);

// A JavaScript string literal, quotes included, safe inside an HTML <script> element:
// quotes, backslash, control characters, "<", ">", "&", U+2028 and U+2029 are escaped.
std::string JsStringLiteral(std::string_view text);

}  // namespace acesso
