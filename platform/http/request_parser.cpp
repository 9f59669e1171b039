#include "platform/http/request_parser.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url.hpp>
#include <cassert>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/text/ascii.h"

namespace acesso {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using boost::system::error_code;

// The end of the head (just past its empty line) in `data`, searching from `from`; npos when
// the head is not complete. Bare LF endings count so that the parser gets to reject them.
std::size_t FindHeadEnd(std::string_view data, std::size_t from) {
  for (std::size_t i = data.find('\n', from); i != std::string_view::npos;
       i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

struct Refusal {
  http::status status;
  std::string reason;
};

// Checks a head that is complete at `end` (npos: not complete though over the limit) for what
// the parser accepts but must not: an over-long request line (414 before the head limit
// answers 431) and obsolete line folding.
std::optional<Refusal> CheckHead(std::string_view data, std::size_t end, std::size_t max_head) {
  const std::size_t line_end = data.find('\n');
  if (line_end == std::string_view::npos || line_end + 1 > max_head) {
    return Refusal{http::status::uri_too_long, "request line over the limit"};
  }
  if (end == std::string_view::npos || end > max_head) {
    return Refusal{http::status::request_header_fields_too_large, "head over the limit"};
  }
  const std::string_view fields = data.substr(line_end + 1, end - line_end - 1);
  if (fields.find("\n ") != std::string_view::npos ||
      fields.find("\n\t") != std::string_view::npos || fields.starts_with(' ') ||
      fields.starts_with('\t')) {
    return Refusal{http::status::bad_request, "obsolete line folding"};
  }
  return std::nullopt;
}

Refusal ParseFailure(const error_code& ec) {
  if (ec == http::error::header_limit) {
    return {http::status::request_header_fields_too_large, "head over the limit"};
  }
  if (ec == http::error::body_limit)
    return {http::status::payload_too_large, "body over the limit"};
  return {http::status::bad_request, "bad syntax: " + ec.message()};
}

// A request parser that keeps the header fields in the order they arrived (Beast's message
// container groups repeated names together).
class FieldOrderParser final : public http::basic_parser<true> {
 public:
  static constexpr std::uint64_t kReserve = std::uint64_t{16} << 10;

  std::string method;
  std::string target;
  int version = 0;  // 10 or 11
  FieldList fields;
  std::size_t field_bytes = 0;  // the names and values in `fields`
  std::string body;

 private:
  void on_request_impl(http::verb, beast::string_view method_text, beast::string_view target_text,
                       int version_number, error_code&) override {
    method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
    version = version_number;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    field_bytes += name.size() + value.size();
    fields.emplace_back(std::string(name.data(), name.size()),
                        std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // Within body_limit already, but a client that declares a large body and sends it slowly
    // must not hold that much before it has sent it.
    if (length) body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kReserve)));
  }
  std::size_t on_body_impl(beast::string_view data, error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(error_code&) override {}
};

// Framing that the parser lets through but that lets a client smuggle a second request past
// another hop: repeated or listed Content-Length, a transfer coding other than chunked.
bool HasAmbiguousFraming(const FieldList& fields) {
  int lengths = 0;
  int codings = 0;
  for (const auto& [name, value] : fields) {
    if (EqualsIgnoreCase(name, "Content-Length")) {
      ++lengths;
      if (!IsDigits(value)) return true;
    } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      ++codings;
      if (!EqualsIgnoreCase(value, "chunked")) return true;
    }
  }
  return lengths > 1 || codings > 1;
}

// The Host header a server must insist on: one of them, in HTTP/1.1 at all, naming a host and
// an optional port (no user). HTTP/1.0 clients may leave it out.
std::optional<Refusal> CheckHost(const FieldOrderParser& parsed) {
  const std::string* host = nullptr;
  for (const auto& [name, value] : parsed.fields) {
    if (!EqualsIgnoreCase(name, "Host")) continue;
    if (host != nullptr) return Refusal{http::status::bad_request, "more than one Host header"};
    host = &value;
  }
  if (host == nullptr) {
    if (parsed.version < 11) return std::nullopt;
    return Refusal{http::status::bad_request, "no Host header"};
  }
  const auto authority = urls::parse_authority(*host);
  if (!authority || authority->has_userinfo()) {
    return Refusal{http::status::bad_request, "Host header not a valid host"};
  }
  return std::nullopt;
}

enum class Expectation { kNone, kContinue, kUnknown };

// What the Expect headers ask for, all of them read as one list; anything besides
// 100-continue, or a list that does not parse, is an expectation the server cannot meet.
Expectation ReadExpectation(const FieldList& fields) {
  Expectation found = Expectation::kNone;
  for (const auto& [name, value] : fields) {
    if (!EqualsIgnoreCase(name, "Expect")) continue;
    const http::opt_token_list list{beast::string_view(value.data(), value.size())};
    if (!http::validate_list(list)) return Expectation::kUnknown;
    for (const beast::string_view token : list) {
      if (!EqualsIgnoreCase(std::string_view(token.data(), token.size()), "100-continue")) {
        return Expectation::kUnknown;
      }
      found = Expectation::kContinue;
    }
  }
  return found;
}

bool IsFormBody(std::string_view content_type) {
  return EqualsIgnoreCase(TrimSpace(content_type.substr(0, content_type.find(';'))),
                          "application/x-www-form-urlencoded");
}

void AddParams(const urls::params_view& params, FieldList& out) {
  for (const urls::param& param : params) {
    if (param.key.empty() && !param.has_value) continue;  // "a=1&&b=2": an empty piece
    out.emplace_back(param.key, param.value);
  }
}

const urls::encoding_opts kFormDecoding{/*space_as_plus=*/true};

// Fills `request` from the parsed request. Returns what failed, empty when nothing did: the
// target is not an absolute path with an optional query, or either is not validly encoded,
// or the form body is not.
std::string_view ConvertRequest(FieldOrderParser& parsed, TWebRequest& request) {
  auto url = urls::parse_origin_form(parsed.target);
  if (!url) return "target not validly encoded";
  request.Method = std::move(parsed.method);
  request.PathInfo = url->path();
  request.Query = std::string(url->encoded_query());
  AddParams(url->params(kFormDecoding), request.QueryFields);
  for (auto& [name, value] : parsed.fields) request.AddHeader(std::move(name), std::move(value));
  if (request.Method == "POST" && IsFormBody(request.GetFieldByName("Content-Type")) &&
      !parsed.body.empty()) {
    if (!urls::parse_query(parsed.body)) return "form body not validly encoded";
    AddParams(urls::params_view(parsed.body, kFormDecoding), request.ContentFields);
  }
  return {};
}

}  // namespace

class RequestReader::Impl {
 public:
  explicit Impl(RequestLimits limits) : limits_(limits) {
    parser_.header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(limits_.max_head_bytes, UINT32_MAX)));
    parser_.body_limit(limits_.max_body_bytes);
  }

  State Put(std::string_view bytes) {
    assert(state_ == State::kNeedMore);
    started_ = started_ || !bytes.empty();
    pending_.append(bytes);
    if (!head_known_ && pending_.size() >= kHeadPrefix.size()) {
      // Before the parser has the request line, so that a refused HEAD still gets no body.
      head_ = pending_.starts_with(kHeadPrefix);
      head_known_ = true;
    }
    if (!head_checked_) {
      // The whole head is buffered and checked before the parser sees any of it.
      const std::size_t end = FindHeadEnd(pending_, scanned_);
      if (end == std::string_view::npos && pending_.size() <= limits_.max_head_bytes) {
        scanned_ = pending_.size() > 2 ? pending_.size() - 2 : 0;
        return state_;
      }
      if (auto refusal = CheckHead(pending_, end, limits_.max_head_bytes)) {
        return Reject(std::move(*refusal));
      }
      head_checked_ = true;
    }
    return Parse();
  }

  State Finish() {
    assert(state_ == State::kNeedMore);
    return Reject({http::status::bad_request, "the client stopped sending mid-request"});
  }

  bool Started() const { return started_; }
  Progress Reached() const {
    if (decoding_) return Progress::kDecoding;
    return framing_checked_ ? Progress::kBody : Progress::kHead;
  }
  bool IsHead() const { return head_; }
  bool TakeContinue() {
    const bool due = continue_due_ && state_ == State::kNeedMore;
    continue_due_ = false;
    return due;
  }
  int RejectStatus() const { return static_cast<int>(refusal_.status); }
  std::string_view RejectReason() const { return refusal_.reason; }

  TWebRequest TakeRequest() {
    assert(state_ == State::kDone);
    return std::move(request_);
  }

  std::size_t Buffered() const {
    if (state_ == State::kRejected) return 0;
    return pending_.capacity() + parser_.field_bytes + parser_.body.capacity();
  }

 private:
  State Parse() {
    error_code ec;
    while (!parser_.is_done() && consumed_ < pending_.size()) {
      const std::size_t used =
          parser_.put(asio::buffer(pending_.data() + consumed_, pending_.size() - consumed_), ec);
      consumed_ += used;
      if (ec == http::error::need_more) break;
      if (ec) return Reject(ParseFailure(ec));
      if (!framing_checked_ && parser_.is_header_done()) {
        // Checked before any of the body is read, so a smuggling attempt is not buffered.
        head_ = parser_.method == "HEAD";  // the parser's reading, whatever came first
        if (HasAmbiguousFraming(parser_.fields)) {
          return Reject({http::status::bad_request, "ambiguous framing"});
        }
        if (auto refusal = CheckHost(parser_)) return Reject(std::move(*refusal));
        const Expectation expectation = ReadExpectation(parser_.fields);
        if (expectation == Expectation::kUnknown) {
          return Reject({http::status::expectation_failed, "expectation other than 100-continue"});
        }
        // An HTTP/1.0 client cannot know the interim answer, so its expectation is ignored.
        continue_due_ = expectation == Expectation::kContinue && parser_.version >= 11;
        framing_checked_ = true;
        parser_.eager(true);
      }
      if (used == 0) break;
    }
    if (!parser_.is_done()) {
      // Beast resumes from the first byte it did not take; the rest is kept for it. Only a
      // chunk line or the trailer can stay untaken, and neither counts against the body
      // limit, so the head limit bounds them.
      pending_.erase(0, consumed_);
      consumed_ = 0;
      if (pending_.size() > limits_.max_head_bytes) {
        return Reject({http::status::bad_request, "chunk line or trailer over the limit"});
      }
      return state_;
    }
    pending_ = std::string();
    decoding_ = true;
    if (const std::string_view failure = ConvertRequest(parser_, request_); !failure.empty()) {
      return Reject({http::status::bad_request, std::string(failure)});
    }
    state_ = State::kDone;
    return state_;
  }

  State Reject(Refusal refusal) {
    refusal_ = std::move(refusal);
    state_ = State::kRejected;
    pending_ = std::string();
    return state_;
  }

  static constexpr std::string_view kHeadPrefix = "HEAD ";

  const RequestLimits limits_;
  FieldOrderParser parser_;
  std::string pending_;       // bytes received that the parser has not taken yet
  std::size_t consumed_ = 0;  // of pending_, taken by the parser during this Put
  std::size_t scanned_ = 0;   // of pending_, searched for the head's end without finding it
  bool started_ = false;
  bool head_checked_ = false;
  bool framing_checked_ = false;
  bool decoding_ = false;      // the whole request has arrived
  bool head_known_ = false;    // head_ is set: enough of the request line has arrived
  bool head_ = false;          // the method is HEAD (from the first bytes until the parser's)
  bool continue_due_ = false;  // 100 Continue is owed and not yet taken
  State state_ = State::kNeedMore;
  Refusal refusal_{http::status::ok, {}};
  TWebRequest request_;
};

RequestReader::RequestReader(RequestLimits limits) : impl_(std::make_unique<Impl>(limits)) {}
RequestReader::~RequestReader() = default;

RequestReader::State RequestReader::Put(std::string_view bytes) { return impl_->Put(bytes); }
RequestReader::State RequestReader::Finish() { return impl_->Finish(); }
bool RequestReader::Started() const { return impl_->Started(); }
bool RequestReader::IsHead() const { return impl_->IsHead(); }
bool RequestReader::TakeContinue() { return impl_->TakeContinue(); }
RequestReader::Progress RequestReader::Reached() const { return impl_->Reached(); }
int RequestReader::RejectStatus() const { return impl_->RejectStatus(); }
std::string_view RequestReader::RejectReason() const { return impl_->RejectReason(); }
TWebRequest RequestReader::TakeRequest() { return impl_->TakeRequest(); }
std::size_t RequestReader::Buffered() const { return impl_->Buffered(); }

ParsedRequest ParseRequest(std::string_view bytes, RequestLimits limits) {
  RequestReader reader(limits);
  RequestReader::State state = reader.Put(bytes);
  if (state == RequestReader::State::kNeedMore) state = reader.Finish();
  if (state == RequestReader::State::kDone) return {reader.TakeRequest(), 0};
  return {std::nullopt, reader.RejectStatus()};
}

}  // namespace acesso
