/*
 * Checks that a RequestReader fed a request in arbitrary pieces reaches the same result as
 * ParseRequest given all the bytes at once, and that oversized input is rejected. A reader is
 * driven by calling Put while it answers kNeedMore, then Finish to signal the end of input; after
 * that, kDone leads to TakeRequest and any other state to RejectStatus. The first test runs a
 * table of requests through every two-piece split and a byte-by-byte feed, and the second streams
 * chunk framing that never ends.
 */
#include "platform/http/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace acesso {
namespace {

// Feeds `bytes` in pieces of `piece` bytes (the last may be shorter), then the end of input.
ParsedRequest ReadInPieces(std::string_view bytes, std::size_t piece, RequestLimits limits) {
  RequestReader reader(limits);
  RequestReader::State state = RequestReader::State::kNeedMore;
  // The loop stops at the first state other than kNeedMore, so bytes after a complete or rejected
  // request are never offered to the reader.
  for (std::size_t at = 0; at < bytes.size() && state == RequestReader::State::kNeedMore;
       at += piece) {
    state = reader.Put(bytes.substr(at, piece));
  }
  // Only a reader still waiting is told that input ended; this is how a body cut short, or empty
  // input that never entered the loop, gets its outcome.
  if (state == RequestReader::State::kNeedMore) state = reader.Finish();
  if (state == RequestReader::State::kDone) return {reader.TakeRequest(), 0};
  return {std::nullopt, reader.RejectStatus()};
}

// However the bytes arrive, the outcome is the same: one piece, two pieces split anywhere,
// one byte at a time.
TEST(RequestReader, OutcomeDoesNotDependOnHowTheBytesArrive) {
  struct Case {
    std::string_view label;
    // Owned rather than a view, because some cases build their bytes by concatenation and the
    // temporary would not outlive the initializer.
    std::string bytes;
    int reject_status;  // 0: a request whose form fields are `fields`
    FieldList fields;
  };
  // Small enough for short cases to cross: the chunked case sends 0x10 + 0x11 = 16 + 17 = 33 body
  // bytes, one over 32, though neither chunk exceeds the limit alone. The heads of accepted cases
  // must stay within 128.
  const RequestLimits limits{/*max_head_bytes=*/128, /*max_body_bytes=*/32};
  const Case cases[] = {
      {"form with Content-Length, then bytes of a next request",
       "POST /EXEC HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 11\r\n\r\na=1&b=S%E3oGET / HTTP/1.1\r\n\r\n",
       0,
       {{"a", "1"}, {"b", "S\xE3o"}}},
      {"chunked form with an extension and a trailer",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\na=1\r\n4\r\n&b=2\r\n0\r\nT: v\r\n\r\n",
       0,
       {{"a", "1"}, {"b", "2"}}},
      {"head without a body", "GET /?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", 0, {}},
      {"obsolete line folding", "GET / HTTP/1.1\r\nHost: x\r\n y\r\n\r\n", 400, {}},
      {"body cut short", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab", 400, {}},
      {"HTTP/1.1 without Host, the body not yet taken",
       "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 3\r\n\r\na=1",
       400,
       {}},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 0, {}},
      {"an unknown expectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: x-y\r\n\r\n", 417, {}},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n"
       "11\r\n0123456789abcdefg\r\n0\r\n\r\n",
       413,
       {}},
      {"head over the limit",
       "GET / HTTP/1.1\r\nX: " + std::string(130, 'v') + "\r\n\r\n",
       431,
       {}},
      {"request line over the limit",
       "GET /" + std::string(130, 'a') + " HTTP/1.1\r\n\r\n",
       414,
       {}},
      {"nothing at all", "", 400, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ParsedRequest whole = ParseRequest(c.bytes, limits);
    EXPECT_EQ(whole.reject_status, c.reject_status);
    EXPECT_EQ(whole.request.has_value(), c.reject_status == 0);
    if (whole.request) {
      EXPECT_EQ(whole.request->ContentFields, c.fields);
    }

    // Both pieces are non-empty, so the empty case skips this loop and is covered by the whole and
    // trickled reads.
    for (std::size_t split = 1; split < c.bytes.size(); ++split) {
      RequestReader reader(limits);
      RequestReader::State state = reader.Put(std::string_view(c.bytes).substr(0, split));
      // A split beyond the end of the first request, or after a rejection, settles the state
      // already, and the second piece is then withheld.
      if (state == RequestReader::State::kNeedMore) {
        state = reader.Put(std::string_view(c.bytes).substr(split));
      }
      if (state == RequestReader::State::kNeedMore) state = reader.Finish();
      // Fatal, because the branch below dereferences whole.request whenever the reader is done.
      ASSERT_EQ(state == RequestReader::State::kDone, whole.request.has_value()) << split;
      if (state == RequestReader::State::kDone) {
        const TWebRequest request = reader.TakeRequest();
        EXPECT_EQ(request.Headers, whole.request->Headers) << split;
        EXPECT_EQ(request.ContentFields, whole.request->ContentFields) << split;
      } else {
        EXPECT_EQ(reader.RejectStatus(), whole.reject_status) << split;
      }
    }

    const ParsedRequest trickled = ReadInPieces(c.bytes, 1, limits);
    EXPECT_EQ(trickled.reject_status, whole.reject_status);
    ASSERT_EQ(trickled.request.has_value(), whole.request.has_value());
    if (trickled.request) {
      EXPECT_EQ(trickled.request->Method, whole.request->Method);
      EXPECT_EQ(trickled.request->PathInfo, whole.request->PathInfo);
      EXPECT_EQ(trickled.request->QueryFields, whole.request->QueryFields);
      EXPECT_EQ(trickled.request->ContentFields, whole.request->ContentFields);
    }
  }
}

// A chunk line or trailer counts against neither the head nor the body limit as Beast reads
// it; an endless one must not be buffered without end.
TEST(RequestReader, RejectsAChunkLineOrTrailerLongerThanTheHeadLimit) {
  const RequestLimits limits{/*max_head_bytes=*/256, /*max_body_bytes=*/1024};
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each start leaves a line open: the first inside a chunk extension, the second inside a trailer
  // after a one-byte chunk and the final zero chunk. The pieces hold no CRLF, so that line never
  // ends.
  for (const std::string_view start : {"1;ext=", "1\r\na\r\n0\r\nTrailer: "}) {
    SCOPED_TRACE(start);
    RequestReader reader(limits);
    RequestReader::State state = reader.Put(head + std::string(start));
    const std::string piece(64, 'x');
    // The bound of 100 pieces, 6400 bytes against a 256-byte limit, makes a reader that buffers
    // forever fail the assertion instead of hanging. Finish is not called, so the rejection has to
    // come from Put.
    for (int i = 0; i < 100 && state == RequestReader::State::kNeedMore; ++i) {
      state = reader.Put(piece);
    }
    ASSERT_EQ(state, RequestReader::State::kRejected);
    EXPECT_EQ(reader.RejectStatus(), 400);
  }
}

}  // namespace
}  // namespace acesso
