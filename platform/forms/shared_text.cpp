/*
 * Creates, reads and prints shared immutable texts, with a null pointer standing for the empty
 * one.
 */
#include "platform/forms/shared_text.h"

#include <memory>
#include <ostream>

namespace acesso {

SharedText::SharedText(std::string_view text) {
  if (!text.empty()) rep_.reset(std::make_unique<const Rep>(text).release());
}

const std::string& SharedText::Text() const {
  // Static, so the returned reference outlives the call.
  static const std::string kEmpty;
  return rep_ == nullptr ? kEmpty : rep_->text;
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.Text(); }

}  // namespace acesso
