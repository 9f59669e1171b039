#include "platform/text/cookie_codec.h"

#include <optional>

namespace acesso {
namespace {

bool IsUnreserved(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '$':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '-':
    case '.':
    case '@':
    case '_':
      return true;
    default:
      return false;
  }
}

std::optional<unsigned> HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return std::nullopt;
}

}  // namespace

std::string EncodeCookieValue(std::string_view text, const CodePage& cp) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string bytes = cp.FromUtf8(text);
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string DecodeCookieValue(std::string_view wire, const CodePage& cp) {
  std::string bytes;
  bytes.reserve(wire.size());
  for (std::size_t i = 0; i < wire.size(); ++i) {
    const char c = wire[i];
    if (c == '+') {
      bytes += ' ';
      continue;
    }
    if (c == '%' && wire.size() - i > 2) {
      const std::optional<unsigned> high = HexDigit(wire[i + 1]);
      const std::optional<unsigned> low = HexDigit(wire[i + 2]);
      if (high && low) {
        bytes += static_cast<char>((*high << 4) | *low);
        i += 2;
        continue;
      }
    }
    bytes += c;
  }
  return cp.ToUtf8(bytes);
}

}  // namespace acesso
