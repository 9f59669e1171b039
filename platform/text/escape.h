#pragma once

#include <string>
#include <string_view>

namespace acesso {

// Text for an HTML text node or a quoted attribute value: & < > " ' become character
// references. Input is UTF-8 and passes through otherwise unchanged.
std::string HtmlEscape(std::string_view text);

// Like HtmlEscape, and each line break (LF, or CR LF as one) becomes "<br>" (captions shown
// as plain text). A CR on its own passes through.
std::string HtmlEscapeMultiline(std::string_view text);

// A JavaScript string literal, quotes included, safe inside an HTML <script> element:
// quotes, backslash, control characters (\n \r \t or \uXXXX), "<", ">", "&", U+2028 and
// U+2029 are escaped; other UTF-8 passes through.
std::string JsStringLiteral(std::string_view text);

}  // namespace acesso
