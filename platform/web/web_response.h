#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace acesso {

class CodePage;

// One cookie of a response. Name and Value are Unicode text; HeaderValue(cp) encodes them.
class TCookie {
 public:
  std::string Name;
  std::string Value;
  std::string Domain;  // empty: no domain attribute
  std::string Path;    // empty: "/"
  bool Secure = false;
  bool HttpOnly = false;
  std::string SameSite;  // empty: no SameSite attribute

  // The Set-Cookie header value: "name=value; path=/" plus any attributes set; name and value
  // encoded in `cp`.
  std::string HeaderValue(const CodePage& cp) const;
};

// The cookies of a response, in the order added; references stay valid as more are added.
class TCookieCollection {
 public:
  TCookie& Add() { return cookies_.emplace_back(); }
  std::size_t Count() const { return cookies_.size(); }
  const TCookie& operator[](std::size_t i) const { return cookies_[i]; }
  auto begin() const { return cookies_.begin(); }
  auto end() const { return cookies_.end(); }
  auto begin() { return cookies_.begin(); }
  auto end() { return cookies_.end(); }

 private:
  std::deque<TCookie> cookies_;
};

// Why an answer refuses its request, as the access log and the metrics name the cause.
namespace refusal_cause {
inline constexpr std::string_view kConnectionBudget = "connection_budget";  // per address
inline constexpr std::string_view kMemory = "memory";  // cut as the slowest over the memory budget
inline constexpr std::string_view kSessionBudget = "session_budget";
inline constexpr std::string_view kRate = "rate";        // below the minimum data rate
inline constexpr std::string_view kTimeout = "timeout";  // not complete within its time
inline constexpr std::string_view kMalformed = "malformed";
inline constexpr std::string_view kTooLarge = "too_large";  // head or body over its limit
inline constexpr std::string_view kCrossSite = "cross_site";
}  // namespace refusal_cause

// What an answer tells the access log and the metrics besides what goes on the wire. Never a
// secret: no session ID, password or cookie goes in.
struct TAnswerNote {
  std::string Session;  // the instance name its session's ID starts with; empty: none
  std::string Refusal;  // a refusal_cause when the answer refuses the request; empty: none
  // The program's own, in order (the login page's outcome and the user name it was for).
  std::vector<std::pair<std::string, std::string>> Fields;

  // The value of the field `name`; nullptr when there is none.
  const std::string* Field(std::string_view name) const {
    for (const auto& [key, value] : Fields) {
      if (key == name) return &value;
    }
    return nullptr;
  }
};

// The response being built for one request.
class TWebResponse {
 public:
  int StatusCode = 200;
  std::string ReasonString;  // empty: the standard reason for StatusCode
  std::string ContentType = "text/html; charset=UTF-8";
  std::vector<std::pair<std::string, std::string>> CustomHeaders;  // in order
  std::string Content;
  TCookieCollection Cookies;
  // The code page of the cookies' names and values (the program's, set by the session
  // manager); nullptr: Windows-1252. Not owned.
  const CodePage* CookieCodePage = nullptr;
  // The HTTP layer sends the answer no sooner than this after the handler returns, without
  // holding a connection thread while it waits (up to a bound of waiting answers, past which
  // it goes at once). Zero: at once.
  std::chrono::milliseconds SendDelay{0};
  TAnswerNote Note;

  void SetCustomHeader(std::string name, std::string value);
  // Every header line after the status line, in wire order: Content-Type, the custom
  // headers, then one Set-Cookie per cookie in the order added.
  std::vector<std::pair<std::string, std::string>> HeaderLines() const;
};

}  // namespace acesso
