#include "platform/text/escape.h"

#include "platform/text/ascii.h"

namespace acesso {
namespace {

// Appends the character reference for `c` and returns true when HTML needs one.
bool AppendHtmlReference(char c, std::string& out) {
  switch (c) {
    case '&':
      out += "&amp;";
      return true;
    case '<':
      out += "&lt;";
      return true;
    case '>':
      out += "&gt;";
      return true;
    case '"':
      out += "&quot;";
      return true;
    case '\'':
      out += "&#39;";
      return true;
    default:
      return false;
  }
}

void AppendUnicodeEscape(unsigned code, std::string& out) {
  out += "\\u";
  AppendHexUpper(out, code, 4);
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (!AppendHtmlReference(c, out)) out += c;
  }
  return out;
}

std::string HtmlEscapeMultiline(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Skips the CR only when an LF follows, so that the LF alone writes the break on the next
    // pass.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n') {
      out += "<br>";
    } else if (!AppendHtmlReference(c, out)) {
      out += c;
    }
  }
  return out;
}

std::string JsStringLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    // Each continue moves the for loop on to the next byte; only the default case reaches the
    // checks below the switch.
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\'':
        out += "\\'";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '<':
      case '>':
      case '&':
        AppendUnicodeEscape(byte, out);
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      AppendUnicodeEscape(byte, out);
      continue;
    }
    // U+2028 and U+2029 end a line in older JavaScript, so they cannot stand raw in a literal.
    if (byte == 0xE2 && text.size() - i > 2 && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      AppendUnicodeEscape(text[i + 2] == '\xA8' ? 0x2028U : 0x2029U, out);
      // The character is three bytes long (E2 80 A8 or E2 80 A9): two are skipped here and the
      // loop's own step passes the third.
      i += 2;
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace acesso
