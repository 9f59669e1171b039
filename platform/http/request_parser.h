#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web/web_request.h"

namespace acesso {

struct RequestLimits {
  std::size_t max_head_bytes = std::size_t{8} << 10;  // request line and header fields
  std::size_t max_body_bytes = std::size_t{1} << 20;  // decoded body
};

// Reads one HTTP/1.1 request from its bytes as they arrive and decodes it into a TWebRequest:
// the target's path and query, the header fields in order and an urlencoded form body. What
// a server must refuse is rejected with the status to answer: 400 (bad syntax, ambiguous
// framing, obsolete line folding, bare LF, bad encoding, more than one Host, none in HTTP/1.1
// or one that names no host), 413, 414, 417 (an Expect other than 100-continue) or 431. Every
// check of the head is made before any of the body is taken.
class RequestReader {
 public:
  enum class State { kNeedMore, kDone, kRejected };
  // How far the request has come: the head until all of it has arrived and passed its checks,
  // then the body until the whole request has arrived, then its decoding.
  enum class Progress { kHead, kBody, kDecoding };

  explicit RequestReader(RequestLimits limits = {});
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes the next bytes received; returns the state afterwards. Call only while kNeedMore.
  // Bytes past the end of the request are ignored.
  State Put(std::string_view bytes);
  // The client has stopped sending: a request that is not complete is rejected with 400.
  // Call only while kNeedMore.
  State Finish();
  // True once any byte has been put.
  bool Started() const;
  // True when the request line, as far as it has arrived, names HEAD: whatever is answered,
  // final or refusal, then carries no body.
  bool IsHead() const;
  // True once, while kNeedMore, when an HTTP/1.1 head that passed every check (the declared
  // body within the limit) expects 100-continue and its body is still to come: the caller
  // then sends "100 Continue" before reading on.
  bool TakeContinue();
  // How far the request has come; with kRejected, where it was refused.
  Progress Reached() const;
  // With kRejected: the status to answer.
  int RejectStatus() const;
  // With kRejected: why, in a few words for the log ("request line over the limit").
  std::string_view RejectReason() const;
  // With kDone: the decoded request, moved out (RemoteAddr is left empty).
  TWebRequest TakeRequest();
  // Bytes of memory that the request holds while it is read: what is buffered of it, the
  // header fields parsed and the room taken for its body. 0 once it is refused.
  std::size_t Buffered() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads `bytes` as everything a client sent: the decoded request, or else in
// `reject_status` the status to answer (an empty or cut-off request is 400).
struct ParsedRequest {
  std::optional<TWebRequest> request;
  int reject_status = 0;
};
ParsedRequest ParseRequest(std::string_view bytes, RequestLimits limits = {});

}  // namespace acesso
