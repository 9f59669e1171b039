#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/forms/shared_text.h"
#include "platform/forms/stored_definition.h"

namespace acesso {

// A colour setting: clNone, a named colour with its RGB value, or a system colour.
struct TColor {
  enum class Kind : std::uint8_t { kNone, kRgb, kSystem };
  Kind kind = Kind::kNone;
  std::uint32_t rgb = 0;  // 0xRRGGBB for kRgb
  SharedText name;        // the stored name ("clMoneyGreen", "clBtnFace", "clNone")

  // "#RRGGBB" in upper-case hex for kRgb; nullopt for clNone and system colours.
  std::optional<std::string> Css() const;
  // Parses a colour name (clNone, clBlack, clWhite, clMoneyGreen, clBtnFace, ...) or "#RRGGBB".
  static std::optional<TColor> Parse(std::string_view name);
};

// A colour setting's parser: "setting BGColor: unknown colour clPink".
struct ColourValue {
  TColor operator()(const StoredSetting& s, const StoredObject& where) const;
};

struct TIWFont {
  SharedText FontName;  // empty: no typeface prescribed
  int Size = 10;        // points
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  bool StrikeOut = false;
  TColor Color;  // clNone unless set
  // trunc(points * 96 / 72)
  int PixelSize() const { return Size * 96 / 72; }

  // Sets Bold, Italic, Underline and StrikeOut from a Font.Style setting (a set of fsBold,
  // fsItalic, fsUnderline, fsStrikeOut); throws Error for any other name.
  void SetStyle(const StoredSetting& s, const StoredObject& where);
};

}  // namespace acesso
