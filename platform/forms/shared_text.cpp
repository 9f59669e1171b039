#include "platform/forms/shared_text.h"

#include <memory>
#include <ostream>
#include <utility>

namespace acesso {
SharedText::SharedText(std::string_view text) {
  if (!text.empty()) rep_ = std::make_unique<Rep>(text).release();
}

SharedText::SharedText(const SharedText& other) noexcept : rep_(other.rep_) {
  // A new copy is made from a live one, so the count cannot be reaching zero meanwhile.
  if (rep_ != nullptr) rep_->copies.fetch_add(1, std::memory_order_relaxed);
}

SharedText& SharedText::operator=(SharedText other) noexcept {
  std::swap(rep_, other.rep_);
  return *this;
}

SharedText::~SharedText() {
  // The last copy frees the text; acq_rel orders every other copy's reads before the free.
  if (rep_ != nullptr && rep_->copies.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::unique_ptr<Rep> last(rep_);
  }
}

const std::string& SharedText::Text() const {
  static const std::string empty;
  return rep_ == nullptr ? empty : rep_->text;
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.Text(); }

}  // namespace acesso
