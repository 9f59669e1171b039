#pragma once

#include <string>
#include <string_view>

namespace acesso {

// Converts between UTF-8 (the program's Unicode text) and one single-byte code page, the
// system's "ANSI code page", which Linux lacks. Thread-safe; immutable after construction.
class CodePage {
 public:
  // `name` is an iconv name such as "WINDOWS-1252"; throws Error when iconv does not know it.
  explicit CodePage(std::string name);
  ~CodePage();
  CodePage(const CodePage&) = delete;
  CodePage& operator=(const CodePage&) = delete;

  const std::string& Name() const { return name_; }
  // UTF-8 to 8-bit text; a character the code page lacks, or a malformed UTF-8 sequence,
  // becomes "?".
  std::string FromUtf8(std::string_view utf8) const;
  // 8-bit text to UTF-8; a byte the code page leaves undefined becomes U+FFFD.
  std::string ToUtf8(std::string_view bytes) const;

  // Windows-1252, for text converted outside any program (a response built by hand); the
  // program's own code page is in its registry.
  static const CodePage& Windows1252();

 private:
  std::string name_;
};

inline constexpr std::string_view kDefaultAnsiCodePage = "WINDOWS-1252";

// `text` with each malformed part of its UTF-8 (a stray or never-valid byte, a cut, overlong or
// surrogate sequence; each maximal bad part, as FromUtf8 counts them) replaced by U+FFFD, so
// that a strict UTF-8 reader takes it; well-formed text comes back unchanged.
std::string ValidUtf8(std::string_view text);

}  // namespace acesso
