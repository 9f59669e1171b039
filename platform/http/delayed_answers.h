#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/core/mutex.h"
#include "platform/http/client_socket.h"
#include "platform/http/http_server.h"

namespace acesso {

// Answers that must not go before a time (a throttled login's), each with its connection,
// waiting on one thread of Asio timers instead of on a connection thread each. When its time
// comes an answer is written within the write time-out, then its connection is destroyed
// (closed, with whatever it owns). At most `max_waiting` wait at once, and at most
// `max_per_address` of them for one client address, so that a few addresses throttled at
// length cannot take every place from the others.
class DelayedAnswers {
 public:
  using Time = std::chrono::steady_clock::time_point;

  struct Answer {
    std::string wire;              // the whole response as it goes on the wire
    std::string status;            // "200 OK", for the log
    std::uint64_t body_bytes = 0;  // reported to on_body_sent once all is sent
    Time not_before;
    std::uint32_t client = 0;  // the client's IPv4 address (host order), for its budget
  };

  // `max_per_address` 0: no budget per client. `log` and `on_body_sent` (either may be empty)
  // must outlive this; both are called on its thread.
  DelayedAnswers(std::size_t max_waiting, std::size_t max_per_address,
                 std::chrono::milliseconds write_timeout, const HttpLog& log,
                 const BodySentCallback& on_body_sent);
  // Calls Stop().
  ~DelayedAnswers();
  DelayedAnswers(const DelayedAnswers&) = delete;
  DelayedAnswers& operator=(const DelayedAnswers&) = delete;

  // Starts the thread; throws std::system_error when it cannot. Call at most once.
  void Start() EXCLUDES(mu_);
  // Takes `connection` (moved from; its socket must be open) to send `answer` no sooner than
  // answer.not_before. Returns false and leaves `connection` as it was when max_waiting answers
  // wait already, or max_per_address of answer.client's, before Start() or once stopping: the
  // caller then answers at once. Any thread.
  bool Hold(ClientSocket& connection, Answer answer) EXCLUDES(mu_);
  // Closes and drops every waiting answer unsent, refuses further ones and joins the thread;
  // once it returns every connection it took is destroyed. Idempotent.
  void Stop() EXCLUDES(mu_);

  // Answers taken and not yet done.
  std::size_t Waiting() const EXCLUDES(mu_);

 private:
  struct Entry;
  using EntryPtr = std::shared_ptr<Entry>;

  // These run on the thread only; entries_ is theirs.
  void Arm(const EntryPtr& entry);
  void Send(const EntryPtr& entry);
  void Finish(const EntryPtr& entry, const boost::system::error_code& ec);
  void CloseAll();
  void Drop(const EntryPtr& entry) EXCLUDES(mu_);
  // Counts a taken answer out of the totals.
  void CountOutLocked(const Entry& entry) REQUIRES(mu_);
  void Log(const Entry& entry, const std::string& cause) const;

  const std::size_t max_waiting_;
  const std::size_t max_per_address_;
  const std::chrono::milliseconds write_timeout_;
  const HttpLog& log_;
  const BodySentCallback& on_body_sent_;

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::unordered_set<EntryPtr> entries_;  // armed and not finished; the thread's only

  mutable Mutex mu_;  // a leaf
  std::size_t waiting_ GUARDED_BY(mu_) = 0;
  // Clients with at least one answer waiting; a client leaves with its last one.
  std::unordered_map<std::uint32_t, std::size_t> per_address_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::jthread thread_;  // touched by Start() and Stop() only
};

}  // namespace acesso
