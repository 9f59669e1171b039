#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace acesso {

// The generic CSS family that a browser uses when it lacks the named face.
enum class GenericFamily : std::uint8_t { kSansSerif, kSerif, kMonospace };

// The generic family of `face`: from the table of known faces, matched in any ASCII case;
// for another face, from a word of its name ("Mono", "Serif", "Sans"); else sans-serif.
GenericFamily GenericFamilyOf(std::string_view face);

// "sans-serif", "serif" or "monospace".
std::string_view CssKeyword(GenericFamily family);

// The value of a font-family declaration: `face` as a quoted CSS string, spelt as given, then
// its generic family ("'verdana', sans-serif"). Quotes, backslash, markup and control
// characters of `face` are CSS escapes, so it cannot end the string or the declaration.
std::string CssFontFamily(std::string_view face);

}  // namespace acesso
