#include "platform/text/cookie_codec.h"

#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <charconv>

namespace acesso {
namespace {

namespace urls = boost::urls;

// Bytes that stand for themselves in an encoded value: a blank becomes "+", and every other
// byte, separators and bytes >= 0x80 included, "%XX".
constexpr urls::grammar::lut_chars kUnreserved =
    urls::grammar::lut_chars(urls::grammar::alnum_chars) + "!$'()*-.@_";

}  // namespace

std::string EncodeCookieValue(std::string_view text, const CodePage& cp) {
  const std::string bytes = cp.FromUtf8(text);
  return urls::encode(bytes, kUnreserved, urls::encoding_opts(/*space_as_plus=*/true));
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
      // Exactly two hex digits, either case; from_chars takes no sign or prefix for unsigned.
      unsigned byte = 0;
      const char* digits = wire.data() + i + 1;
      const auto [end, ec] = std::from_chars(digits, digits + 2, byte, 16);
      if (ec == std::errc() && end == digits + 2) {
        bytes += static_cast<char>(byte);
        i += 2;
        continue;
      }
    }
    bytes += c;
  }
  return cp.ToUtf8(bytes);
}

}  // namespace acesso
