#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace acesso {

// Builds markup in one string. A start tag stays open for attributes until the next piece of
// markup closes it with ">". With DebugHTML, EndLine() writes a line break between two
// elements; without it, it writes nothing, so compact markup is made as it is written and
// nothing is stripped afterwards.
class MarkupWriter {
 public:
  explicit MarkupWriter(bool debug_html, std::size_t reserve = 0);

  // "<tag", open for attributes.
  MarkupWriter& Start(std::string_view tag);
  // ` name="value"` on the open start tag, the value escaped for a quoted attribute.
  MarkupWriter& Attribute(std::string_view name, std::string_view value);
  // ` name` on the open start tag: a boolean attribute (checked, disabled, ...).
  MarkupWriter& Flag(std::string_view name);
  // "</tag>".
  MarkupWriter& End(std::string_view tag);
  // Text content, escaped (& < > " ' become character references).
  MarkupWriter& Text(std::string_view text);
  // Markup as given: the platform's fixed markup, script code, or text escaped already.
  MarkupWriter& Raw(std::string_view markup);
  // The break after an element that ends a line: "\n" with DebugHTML, nothing without. Only
  // between elements (after a ">"), never inside content.
  MarkupWriter& EndLine();

  // The markup written so far; the writer is left empty.
  std::string Take();

 private:
  void CloseStartTag();

  bool debug_html_;
  bool start_tag_open_ = false;
  std::string out_;
};

}  // namespace acesso
