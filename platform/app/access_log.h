#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/mutex.h"
#include "platform/http/http_server.h"

namespace acesso {

// One line of the access log for `record`: a JSON object, without its newline. Keys in order:
// time (accepted, UTC, RFC 3339 with milliseconds), client, method and path (absent when the
// request was refused before its head was read), status, bytes, duration_us, sent, tls, then
// when set instance (never the session ID), user_agent and refusal, then the note's fields
// (a field named like a key before it is left out). Text that is not UTF-8 has each malformed
// part replaced by U+FFFD; control characters are escaped, so the line stays one line.
std::string AccessLogLine(const RequestRecord& record);

// The records waiting for the access log's writer, at most `capacity`: past it a record is
// dropped and counted, so that a writer that falls behind never holds an I/O thread up.
// Push on any thread; Take, Wake and DropLine on the writer's.
class AccessLogQueue {
 public:
  AccessLogQueue(std::size_t capacity, Clock::duration report_every);

  // Records that wake the writer at once; fewer wait for its next look. One wake for each
  // batch, not each record: at thousands of requests a second a wake per request would cost
  // the server's CPUs more than the lines themselves.
  static constexpr std::size_t kBatch = 256;

  // Queues a copy of `record`; false when it was dropped (the queue full, or no memory for
  // the copy). Never throws; takes the lock only to add.
  bool Push(const RequestRecord& record) noexcept EXCLUDES(mu_);
  // Swaps every waiting record into `into` (its old contents go), after waiting up to `wait`
  // for kBatch of them or for Wake().
  void Take(std::vector<RequestRecord>& into, std::chrono::milliseconds wait) EXCLUDES(mu_);
  // Ends the wait of a Take() now or the next one.
  void Wake() EXCLUDES(mu_);
  // The line saying how many records were dropped since the last such line, when some were
  // and it is the first, or `report_every` has passed since the last one at `now`, or `final`;
  // else nullopt.
  std::optional<std::string> DropLine(Clock::time_point now, bool final = false);

 private:
  const std::size_t capacity_;
  const Clock::duration report_every_;
  Mutex mu_;
  std::condition_variable cv_;
  std::vector<RequestRecord> records_ GUARDED_BY(mu_);
  bool woken_ GUARDED_BY(mu_) = false;
  std::atomic<std::uint64_t> dropped_{0};
  // The writer's own.
  std::uint64_t reported_ = 0;
  std::optional<Clock::time_point> last_report_;
};

struct AccessLogOptions {
  std::size_t capacity = 16384;                            // records waiting for the writer
  Clock::duration report_every = std::chrono::minutes(1);  // lines about drops, at most
  const Clock* clock = nullptr;  // times those lines; null: the steady clock
};

// The access log: each record handed to Add() becomes one line (AccessLogLine) of `target`,
// a file's path (appended to, created with mode 0640) or "-" for standard output, written by
// a thread of its own in whole lines, within about 0.1 s of the request (in batches), at most
// PIPE_BUF bytes in each write on standard output (64 KiB to a file) unless one line is longer. A
// failure to open or to write is said once on `report` (and again when writing works again, with
// the lines lost meanwhile), never thrown; `report` is called on the constructing thread or the
// writer's.
class AccessLog {
 public:
  AccessLog(std::string target, std::function<void(std::string)> report,
            AccessLogOptions options = {});
  // Writes every record added so far, then joins the writer. Destroy it after whatever calls
  // Add().
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Hands a copy of `record` to the writer, or drops it when the queue is full (said on
  // `report` at most once per report_every). Never blocks or throws; any thread.
  void Add(const RequestRecord& record) noexcept { queue_.Push(record); }
  // Asks the writer to open `target` again (after it was renamed for rotation): the records
  // it takes from then on go to the file now at that path, the old one being closed once the
  // new one is open; when the open fails the old file is kept. Nothing for "-". Never blocks.
  void Reopen() noexcept;

 private:
  class Output;

  void Run(std::stop_token stop);

  std::function<void(std::string)> report_;
  SteadyClock steady_;
  const Clock& clock_;
  AccessLogQueue queue_;
  std::atomic<bool> reopen_{false};
  std::unique_ptr<Output> output_;  // the writer's once it runs
  std::jthread writer_;
};

}  // namespace acesso
