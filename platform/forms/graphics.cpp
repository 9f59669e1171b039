/*
 * Turns the text of stored colour and font-style settings into values that can be rendered.
 * TColor::Parse tries clNone, then a # literal, then the table of fixed RGB values, then the
 * desktop names, and ColourValue turns its nullopt into a failure tied to the setting. Css gives
 * text only for colours with a fixed RGB value, so a caller has to handle nullopt for the others.
 * SetStyle replaces all four style flags from one parsed set.
 */
#include "platform/forms/graphics.h"

#include <array>
#include <charconv>

#include "platform/text/ascii.h"

namespace acesso {
namespace {

struct NamedColour {
  std::string_view name;
  std::uint32_t rgb;
};

// Red is the high byte, so clRed is 0xFF0000, and Css prints the number as it stands: clMoneyGreen
// becomes #C0DCC0.
constexpr std::array<NamedColour, 20> kNamedColours = {{
    {"clBlack", 0x000000}, {"clMaroon", 0x800000},     {"clGreen", 0x008000},
    {"clOlive", 0x808000}, {"clNavy", 0x000080},       {"clPurple", 0x800080},
    {"clTeal", 0x008080},  {"clGray", 0x808080},       {"clSilver", 0xC0C0C0},
    {"clRed", 0xFF0000},   {"clLime", 0x00FF00},       {"clYellow", 0xFFFF00},
    {"clBlue", 0x0000FF},  {"clFuchsia", 0xFF00FF},    {"clAqua", 0x00FFFF},
    {"clWhite", 0xFFFFFF}, {"clMoneyGreen", 0xC0DCC0}, {"clSkyBlue", 0xA6CAF0},
    {"clCream", 0xFFFBF0}, {"clMedGray", 0xA4A0A0},
}};

// Desktop colours: their value is the host's current one, looked up when rendering.
constexpr std::array<std::string_view, 12> kSystemColours = {
    "clBtnFace",   "clBtnText",       "clBtnShadow", "clBtnHighlight", "clWindow",   "clWindowText",
    "clHighlight", "clHighlightText", "clGrayText",  "clInfoBk",       "clInfoText", "clMenu"};

// Six hex digits, either case; from_chars takes no sign or "0x" for an unsigned type.
std::optional<std::uint32_t> ParseHexRgb(std::string_view hex) {
  if (hex.size() != 6) return std::nullopt;
  std::uint32_t rgb = 0;
  const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), rgb, 16);
  // from_chars stops at the first non-digit without reporting an error, so 12345G yields five
  // digits and only the end test rejects it.
  if (ec != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
  return rgb;
}

enum class TFontStyle : std::uint8_t { fsBold, fsItalic, fsUnderline, fsStrikeOut };

constexpr std::array<EnumName<TFontStyle>, 4> kFontStyleNames = {{
    {"fsBold", TFontStyle::fsBold},
    {"fsItalic", TFontStyle::fsItalic},
    {"fsUnderline", TFontStyle::fsUnderline},
    {"fsStrikeOut", TFontStyle::fsStrikeOut},
}};

}  // namespace

std::optional<std::string> TColor::Css() const {
  if (kind != Kind::kRgb) return std::nullopt;
  std::string css = "#";
  AppendHexUpper(css, rgb, 6);
  return css;
}

std::optional<TColor> TColor::Parse(std::string_view name) {
  TColor colour;
  // Set before the branches so that every colour returned carries its name; a desktop colour has
  // nothing else to identify it by.
  colour.name = name;
  if (name == "clNone") return colour;
  if (!name.empty() && name.front() == '#') {
    const auto rgb = ParseHexRgb(name.substr(1));
    if (!rgb) return std::nullopt;
    colour.kind = Kind::kRgb;
    colour.rgb = *rgb;
    return colour;
  }
  for (const NamedColour& named : kNamedColours) {
    if (named.name == name) {
      colour.kind = Kind::kRgb;
      colour.rgb = named.rgb;
      return colour;
    }
  }
  for (std::string_view system : kSystemColours) {
    if (system == name) {
      colour.kind = Kind::kSystem;
      return colour;
    }
  }
  // The comparisons are exact in case, so clblack ends here, as does an empty name.
  return std::nullopt;
}

TColor ColourValue::operator()(const StoredSetting& s, const StoredObject& where) const {
  const std::string& text = AsText(s, where);
  std::optional<TColor> colour = TColor::Parse(text);
  if (!colour) FailAt(s, where, "setting " + s.name + ": unknown colour " + text);
  return *colour;
}

void TIWFont::SetStyle(const StoredSetting& s, const StoredObject& where) {
  const EnumSet<TFontStyle> styles = SetValue{kFontStyleNames, ": unknown font style "}(s, where);
  // A style missing from the set is switched off, so a set of fsBold alone also clears an earlier
  // Italic.
  Bold = styles.Contains(TFontStyle::fsBold);
  Italic = styles.Contains(TFontStyle::fsItalic);
  Underline = styles.Contains(TFontStyle::fsUnderline);
  StrikeOut = styles.Contains(TFontStyle::fsStrikeOut);
}

}  // namespace acesso
