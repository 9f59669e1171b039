/*
 * Appends markup to one string and tracks a single fact, whether a start tag still lacks its
 * closing bracket. Attributes need that tag open; every other step closes it first, so an element
 * without content needs no End.
 */
#include "platform/render/markup_writer.h"

#include <cassert>
#include <utility>

#include "platform/text/escape.h"

namespace acesso {

MarkupWriter::MarkupWriter(bool debug_html, std::size_t reserve) : debug_html_(debug_html) {
  out_.reserve(reserve);
}

void MarkupWriter::CloseStartTag() {
  if (!start_tag_open_) return;
  out_ += '>';
  start_tag_open_ = false;
}

MarkupWriter& MarkupWriter::Start(std::string_view tag) {
  CloseStartTag();
  out_ += '<';
  out_ += tag;
  start_tag_open_ = true;
  return *this;
}

MarkupWriter& MarkupWriter::Attribute(std::string_view name, std::string_view value) {
  // Once the tag is closed, the attribute would land in the page as text.
  assert(start_tag_open_);
  out_ += ' ';
  out_ += name;
  out_ += "=\"";
  out_ += HtmlEscape(value);
  out_ += '"';
  return *this;
}

MarkupWriter& MarkupWriter::Flag(std::string_view name) {
  assert(start_tag_open_);
  out_ += ' ';
  out_ += name;
  return *this;
}

MarkupWriter& MarkupWriter::End(std::string_view tag) {
  CloseStartTag();
  out_ += "</";
  out_ += tag;
  out_ += '>';
  return *this;
}

MarkupWriter& MarkupWriter::Text(std::string_view text) {
  CloseStartTag();
  out_ += HtmlEscape(text);
  return *this;
}

MarkupWriter& MarkupWriter::Raw(std::string_view markup) {
  CloseStartTag();
  out_ += markup;
  return *this;
}

MarkupWriter& MarkupWriter::EndLine() {
  CloseStartTag();
  // Checked without DebugHTML too, so a misplaced break shows up in either mode.
  assert(!out_.empty() && out_.back() == '>');
  if (debug_html_) out_ += '\n';
  return *this;
}

std::string MarkupWriter::Take() {
  CloseStartTag();
  // The exchange leaves a known empty string behind, which a plain move does not promise.
  return std::exchange(out_, std::string());
}

}  // namespace acesso
