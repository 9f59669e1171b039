#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "auth/credentials.h"
#include "platform/session/iw_application.h"
#include "tests/auth/temp_dir.h"
#include "tests/support/headless_host.h"

namespace acesso::test {

inline constexpr std::string_view kUser = "maria";
inline constexpr std::string_view kPassword = "s3nha certa";

// The value attribute of the input named `name` in `html`; nullopt when there is none.
std::optional<std::string> InputValue(std::string_view html, std::string_view name);
// True when the check box input named `name` is ticked.
bool IsChecked(std::string_view html, std::string_view name);
// Every Set-Cookie value of `response`, in wire order.
std::vector<std::string> SetCookies(const TWebResponse& response);

// The real pages over the headless session machinery, the login page as main page in the
// host's registry, with credentials over a fresh directory that holds one user, kUser with
// kPassword.
class PageTest : public ::testing::Test {
 protected:
  PageTest();
  ~PageTest() override;

  // Starts a session with `cookie` on the start request, sends the measuring post, and
  // returns the session ID; `page` receives the first page.
  std::string Start(std::string cookie = {}, TWebResponse* page = nullptr);
  // Posts the active page of `id` with `fields`, the current track and `action`, from peer_
  // (and forwarded_for_, forwarded_proto_).
  TWebResponse Submit(std::string_view id, std::string_view action, FieldList fields,
                      std::string cookie = {});
  // Pages owned by the last session started, read under its lock.
  std::size_t OwnedPages();
  TWebResponse Entrar(std::string_view id, std::string_view usuario, std::string_view senha,
                      bool lembrar, std::string cookie = {});

  testing::TempDir dir_;
  ManualClock throttle_clock_;                 // the login throttle's time
  std::unique_ptr<StoredCredentials> stored_;  // the registry's credential store
  HeadlessHost host_;
  TIWApplication* session_ = nullptr;  // the last session started; not owning
  int track_ = 0;
  std::string peer_ = "127.0.0.1";  // the peer address of the posts Submit() sends
  std::string forwarded_for_;       // their X-Forwarded-For header; empty: none
  std::string forwarded_proto_;     // their X-Forwarded-Proto header; empty: none
};

}  // namespace acesso::test
