#include "platform/render/font_family.h"

#include <algorithm>

#include "platform/text/ascii.h"

namespace acesso {
namespace {

// Faces a page designer picks, as the desktop names them.
struct KnownFace {
  std::string_view name;
  GenericFamily family;
};
constexpr KnownFace kKnownFaces[] = {
    {"Arial", GenericFamily::kSansSerif},
    {"Calibri", GenericFamily::kSansSerif},
    {"Century Gothic", GenericFamily::kSansSerif},
    {"Helvetica", GenericFamily::kSansSerif},
    {"Lucida Grande", GenericFamily::kSansSerif},
    {"Lucida Sans Unicode", GenericFamily::kSansSerif},
    {"Microsoft Sans Serif", GenericFamily::kSansSerif},
    {"MS Sans Serif", GenericFamily::kSansSerif},
    {"Segoe UI", GenericFamily::kSansSerif},
    {"Tahoma", GenericFamily::kSansSerif},
    {"Trebuchet MS", GenericFamily::kSansSerif},
    {"Verdana", GenericFamily::kSansSerif},
    {"Book Antiqua", GenericFamily::kSerif},
    {"Cambria", GenericFamily::kSerif},
    {"Garamond", GenericFamily::kSerif},
    {"Georgia", GenericFamily::kSerif},
    {"MS Serif", GenericFamily::kSerif},
    {"Palatino Linotype", GenericFamily::kSerif},
    {"Times", GenericFamily::kSerif},
    {"Times New Roman", GenericFamily::kSerif},
    {"Consolas", GenericFamily::kMonospace},
    {"Courier", GenericFamily::kMonospace},
    {"Courier New", GenericFamily::kMonospace},
    {"Fixedsys", GenericFamily::kMonospace},
    {"Lucida Console", GenericFamily::kMonospace},
};

char AsciiLower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

bool HasWord(std::string_view name, std::string_view word) {
  std::size_t begin = 0;
  while (begin < name.size()) {
    const std::size_t end = std::min(name.find_first_of(" -", begin), name.size());
    if (EqualsIgnoringCase(name.substr(begin, end - begin), word)) return true;
    begin = end + 1;
  }
  return false;
}

// A quoted CSS string: quotes, backslash, markup characters and control characters become
// hex escapes, so a font name cannot end the declaration.
std::string CssString(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7F || ch == '\'' || ch == '"' || ch == '\\' || ch == '<' ||
        ch == '>' || ch == '&' || ch == ';' || ch == '{' || ch == '}') {
      out += '\\';
      AppendHexUpper(out, byte, 2);
      out += ' ';  // ends the escape, so a hex digit after it stays a character of the name
    } else {
      out += ch;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

GenericFamily GenericFamilyOf(std::string_view face) {
  // Blanks around a face are a slip: no browser finds ' Verdana', so the generic family is
  // all that shows, and it should be the face's own.
  face.remove_prefix(std::min(face.find_first_not_of(' '), face.size()));
  face.remove_suffix(face.size() - (face.find_last_not_of(' ') + 1));
  for (const KnownFace& known : kKnownFaces) {
    if (EqualsIgnoringCase(face, known.name)) return known.family;
  }
  // "DejaVu Sans Mono" is monospace, "Noto Serif" serif, "PT Sans" sans-serif.
  if (HasWord(face, "mono")) return GenericFamily::kMonospace;
  if (HasWord(face, "sans")) return GenericFamily::kSansSerif;
  if (HasWord(face, "serif")) return GenericFamily::kSerif;
  // Forms are designed on a desktop whose own faces are sans-serif, and a browser's default
  // face is a serif one: the look a designer least expects.
  return GenericFamily::kSansSerif;
}

std::string_view CssKeyword(GenericFamily family) {
  switch (family) {
    case GenericFamily::kSansSerif:
      return "sans-serif";
    case GenericFamily::kSerif:
      return "serif";
    case GenericFamily::kMonospace:
      return "monospace";
  }
  return "sans-serif";
}

std::string CssFontFamily(std::string_view face) {
  std::string value = CssString(face);
  value += ", ";
  value += CssKeyword(GenericFamilyOf(face));
  return value;
}

}  // namespace acesso
