#include "platform/text/code_page.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/core/error.h"

namespace acesso {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD

// One conversion descriptor per call: iconv_t holds shift state and may not be shared
// between threads, and a fresh one costs little next to the conversion itself.
class Converter {
 public:
  Converter(const std::string& to, const std::string& from)
      : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Converter() {
    if (Ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool Ok() const { return cd_ != kInvalid; }

  // Converts `in` and appends to `out`. At a sequence iconv rejects, calls on_bad(rest),
  // which appends a replacement and returns how many input bytes to skip (at least one).
  template <typename OnBad>
  void Convert(std::string_view in, std::string& out, OnBad on_bad) {
    char* src = const_cast<char*>(in.data());  // iconv's signature; it does not write
    std::size_t src_left = in.size();
    char buffer[256];
    while (src_left > 0) {
      char* dst = buffer;
      std::size_t dst_left = sizeof buffer;
      const std::size_t rc = iconv(cd_, &src, &src_left, &dst, &dst_left);
      out.append(buffer, static_cast<std::size_t>(dst - buffer));
      if (rc != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (a sequence cut off by the end of the input).
      const std::size_t skip = std::min(on_bad(std::string_view(src, src_left), out), src_left);
      src += skip;
      src_left -= skip;
    }
    // Flush any shift state (a no-op for single-byte code pages).
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    iconv(cd_, nullptr, nullptr, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
  }

 private:
  // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open's failure value is (iconv_t)-1
  static inline const iconv_t kInvalid = reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1));
  iconv_t cd_;
};

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the UTF-8 sequence that starts `text` when it is well formed, else the length
// of its longest valid-looking prefix (at least 1), so that one bad character costs one "?".
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t len = 1;
  for (; len <= need && len < text.size(); ++len) {
    const unsigned char c = at(len);
    if (!IsContinuation(c)) break;
    if (len == 1 && (c < lo || c > hi)) break;
  }
  return len;
}

// The length of the well-formed UTF-8 sequence that `lead` begins; 0 when no sequence begins so.
std::size_t Utf8LeadLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

CodePage::CodePage(std::string name) : name_(std::move(name)) {
  if (!Converter(name_, "UTF-8").Ok() || !Converter("UTF-8", name_).Ok()) {
    throw Error("Unknown code page \"" + name_ + "\"");
  }
}

CodePage::~CodePage() = default;

std::string CodePage::FromUtf8(std::string_view utf8) const {
  std::string out;
  out.reserve(utf8.size());
  Converter converter(name_, "UTF-8");
  converter.Convert(utf8, out, [](std::string_view rest, std::string& into) {
    into += '?';
    return Utf8SequenceLength(rest);
  });
  return out;
}

std::string CodePage::ToUtf8(std::string_view bytes) const {
  std::string out;
  out.reserve(bytes.size());
  Converter converter("UTF-8", name_);
  converter.Convert(bytes, out, [](std::string_view /*rest*/, std::string& into) {
    into += kReplacementUtf8;
    return std::size_t{1};
  });
  return out;
}

const CodePage& CodePage::Windows1252() {
  static const CodePage kWindows1252{std::string(kDefaultAnsiCodePage)};
  return kWindows1252;
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto lead = static_cast<unsigned char>(text.front());
    const std::size_t length = lead < 0x80 ? 1 : Utf8SequenceLength(text);
    if (length == Utf8LeadLength(lead)) {
      out.append(text.substr(0, length));
    } else {
      out += kReplacementUtf8;
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace acesso
