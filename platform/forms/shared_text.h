#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <iosfwd>
#include <string>
#include <string_view>

namespace acesso {

// An immutable text whose copies share one buffer: a pointer in the object, the count of
// copies beside the text, nothing at all for the empty text. A control's texts, which are
// replaced whole and never edited in place, use it, so a page's clones share those of their
// prototypes until the program sets others. Copying and destroying are thread-safe; the text
// itself is never written after creation.
class SharedText {
 public:
  SharedText() = default;
  // Implicit, so settings are assigned like strings: `control.Hint = "dica";`.
  SharedText(std::string_view text);   // NOLINT(google-explicit-constructor)
  SharedText(const std::string& text)  // NOLINT(google-explicit-constructor)
      : SharedText(std::string_view(text)) {}
  SharedText(const char* text)  // NOLINT(google-explicit-constructor)
      : SharedText(std::string_view(text)) {}

  // The text; valid while this object (or a copy of it) lives and is not assigned.
  const std::string& Text() const;
  operator std::string_view() const { return Text(); }  // NOLINT(google-explicit-constructor)
  bool Empty() const { return rep_ == nullptr; }

  friend bool operator==(const SharedText& a, std::string_view b) { return a.Text() == b; }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& text);

 private:
  // The count is atomic: the last copy to go, on whatever thread, frees the text.
  struct Rep : boost::intrusive_ref_counter<Rep, boost::thread_safe_counter> {
    explicit Rep(std::string_view t) : text(t) {}
    const std::string text;
  };
  boost::intrusive_ptr<const Rep> rep_;  // nullptr for the empty text
};

}  // namespace acesso
