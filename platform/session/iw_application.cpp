/*
 * Keeps the state of one visit: its data object, pages, queued messages and the request in
 * progress. Attach lends it an attachment, which Request, Response and ClientAddress read until
 * Detach drops it and stamps the last access. AdoptForm takes ownership of a page, while ShowForm
 * records a plain pointer to it. Close, which the destructor also runs, frees the data and the
 * pages.
 */
#include "platform/session/iw_application.h"

#include <cassert>
#include <utility>

namespace acesso {

TIWApplication::TIWApplication(const ProgramRegistry& registry, std::string id, BrowserKind browser,
                               int timeout_minutes, Clock::time_point now)
    : registry_(registry),
      id_(std::move(id)),
      browser_(browser),
      timeout_minutes_(timeout_minutes),
      last_access_(now) {}

// The last owner is gone, so no one else can hold the lock.
TIWApplication::~TIWApplication() { Close(); }

TWebRequest* TIWApplication::Request() const {
  mu_.AssertHeld();
  return attached_ == nullptr ? nullptr : attached_->request;
}

TWebResponse* TIWApplication::Response() const {
  mu_.AssertHeld();
  return attached_ == nullptr ? nullptr : attached_->response;
}

const std::string& TIWApplication::ClientAddress() const {
  mu_.AssertHeld();
  // Static because the caller gets a reference, which must stay valid after the return.
  static const std::string kNone;
  return attached_ == nullptr ? kNone : attached_->client_address;
}

TIWUserSessionBase* TIWApplication::Data() const {
  mu_.AssertHeld();
  return data_.get();
}

void TIWApplication::SetData(std::unique_ptr<TIWUserSessionBase> data) {
  mu_.AssertHeld();
  data_ = std::move(data);
}

void TIWApplication::ShowMessage(std::string_view AMsg) {
  mu_.AssertHeld();
  messages_.emplace_back(AMsg);
}

TIWAppForm& TIWApplication::AdoptForm(std::unique_ptr<TIWAppForm> form) {
  mu_.AssertHeld();
  assert(form != nullptr);
  return *owned_.emplace_back(std::move(form));
}

void TIWApplication::ShowForm(TIWAppForm& form) {
  mu_.AssertHeld();
  // Skips only a repeat of the page on top: showing A, B, A, A leaves A, B, A.
  if (shown_.empty() || shown_.back() != &form) shown_.push_back(&form);
  form.ClientWidth = window_width_;
  form.ClientHeight = window_height_;
}

// Stores just the address, so the attachment must live until Detach.
void TIWApplication::Attach(const Attachment& attachment) { attached_ = &attachment; }

void TIWApplication::Detach(Clock::time_point now) {
  attached_ = nullptr;
  last_access_ = now;
}

void TIWApplication::SetWindowSize(int width, int height) {
  window_width_ = width;
  window_height_ = height;
  // Other pages get the new size when ShowForm next shows them.
  if (TIWAppForm* active = ActiveForm()) {
    active->ClientWidth = width;
    active->ClientHeight = height;
  }
}

std::vector<std::string> TIWApplication::TakeMessages() { return std::exchange(messages_, {}); }

void TIWApplication::Close() noexcept {
  ended_ = true;
  try {
    data_.reset();
  } catch (...) {
    // Freeing the data object must not keep the pages alive; its error has no one to go to.
  }
  // These pointers go before the pages they point to, so none is left dangling.
  shown_.clear();
  owned_.clear();
  messages_.clear();
  attached_ = nullptr;
}

}  // namespace acesso
