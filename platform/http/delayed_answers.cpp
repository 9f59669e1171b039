#include "platform/http/delayed_answers.h"

#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cassert>
#include <exception>
#include <utility>

#include "platform/http/deadline_stream.h"

namespace acesso {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Shared by the handlers in flight for it, so that a handler that runs after another one has
// finished the answer (a time-out that fired as the write completed) finds it still there.
struct DelayedAnswers::Entry {
  Entry(ClientSocket held, Answer what, asio::io_context& io)
      : connection(std::move(held)), answer(std::move(what)), timer(io) {}

  ClientSocket connection;
  Answer answer;
  asio::steady_timer timer;  // the time to send, then the write's deadline
  bool timed_out = false;
  bool finished = false;
};

DelayedAnswers::DelayedAnswers(std::size_t max_waiting, std::size_t max_per_address,
                               std::chrono::milliseconds write_timeout, const HttpLog& log,
                               const BodySentCallback& on_body_sent)
    : max_waiting_(max_waiting),
      max_per_address_(max_per_address),
      write_timeout_(write_timeout),
      log_(log),
      on_body_sent_(on_body_sent),
      work_(io_.get_executor()) {}

DelayedAnswers::~DelayedAnswers() { Stop(); }

void DelayedAnswers::Start() {
  thread_ = std::jthread([this] {
    for (;;) {
      // A throwing log callback must not end the thread while answers wait.
      try {
        io_.run();
        return;
      } catch (...) {
      }
    }
  });
  MutexLock lock(mu_);
  running_ = true;
}

bool DelayedAnswers::Hold(ClientSocket& connection, Answer answer) {
  std::shared_ptr<Entry> lost;  // logged, and so destroyed, after the lock
  error_code ec;
  {
    // Under the lock, so that nothing is posted after Stop() posted its CloseAll().
    MutexLock lock(mu_);
    if (!running_ || stopping_ || waiting_ >= max_waiting_) return false;
    if (max_per_address_ != 0) {
      const auto it = per_address_.find(answer.client);
      if (it != per_address_.end() && it->second >= max_per_address_) return false;
    }
    // The socket belongs to the listener's I/O context; its descriptor moves to ours.
    const int fd = connection.socket().release(ec);
    if (ec) return false;
    auto entry = std::make_shared<Entry>(std::move(connection), std::move(answer), io_);
    entry->connection.socket() = tcp::socket(io_);
    if (!entry->connection.socket().assign(tcp::v4(), fd, ec)) {
      ++waiting_;
      if (max_per_address_ != 0) ++per_address_[entry->answer.client];
      asio::post(io_, [this, entry] { Arm(entry); });
      return true;
    }
    ::close(fd);
    lost = std::move(entry);
  }
  Log(*lost, "taking over the connection: " + ec.message());
  return true;
}

void DelayedAnswers::Arm(const EntryPtr& entry) {
  entries_.insert(entry);
  entry->timer.expires_at(entry->answer.not_before);
  entry->timer.async_wait([this, entry](const error_code& ec) {
    if (!ec && !entry->finished) Send(entry);
  });
}

void DelayedAnswers::Send(const EntryPtr& entry) {
  entry->timer.expires_after(write_timeout_);
  entry->timer.async_wait([entry](const error_code& ec) {
    if (ec || entry->finished) return;
    entry->timed_out = true;
    entry->connection.Close();  // ends the write with an error
  });
  asio::async_write(entry->connection.socket(), asio::buffer(entry->answer.wire),
                    [this, entry](const error_code& ec, std::size_t) { Finish(entry, ec); });
}

void DelayedAnswers::Finish(const EntryPtr& entry, const error_code& ec) {
  if (entry->finished) return;
  entry->finished = true;
  entry->timer.cancel();
  // Counted out after the callbacks, as an answer sent at once is counted before its close:
  // whoever sees the connection closed or no answer waiting also sees its bytes counted. And
  // counted out whatever they do: they may throw.
  struct DropAtEnd {
    DelayedAnswers& answers;
    const EntryPtr& entry;
    ~DropAtEnd() { answers.Drop(entry); }
  } drop{*this, entry};
  if (!ec) {
    if (on_body_sent_) on_body_sent_(entry->answer.body_bytes);
  } else {
    Log(*entry, entry->timed_out
                    ? "not all sent within " + std::to_string(write_timeout_.count()) + " ms"
                    : ec.message());
  }
}

void DelayedAnswers::CloseAll() {
  // The handlers still queued hold their entries until they run, aborted, before the thread
  // ends.
  const std::unordered_set<EntryPtr> closing = std::exchange(entries_, {});
  for (const EntryPtr& entry : closing) {
    entry->finished = true;
    entry->timer.cancel();
    entry->connection.Close();
    {
      MutexLock lock(mu_);
      CountOutLocked(*entry);
    }
    Log(*entry, "the server is stopping");
  }
}

void DelayedAnswers::Drop(const EntryPtr& entry) {
  entry->connection.Close();
  entries_.erase(entry);
  MutexLock lock(mu_);
  CountOutLocked(*entry);
}

void DelayedAnswers::CountOutLocked(const Entry& entry) {
  --waiting_;
  if (max_per_address_ == 0) return;
  const auto it = per_address_.find(entry.answer.client);
  assert(it != per_address_.end() && it->second > 0);
  if (it == per_address_.end()) return;
  if (--it->second == 0) per_address_.erase(it);
}

void DelayedAnswers::Log(const Entry& entry, const std::string& cause) const {
  if (!log_) return;
  log_("HTTP " + PeerText(entry.connection.peer()) + " writing the delayed response " +
       entry.answer.status + ": " + cause);
}

void DelayedAnswers::Stop() {
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    if (running_) asio::post(io_, [this] { CloseAll(); });
  }
  work_.reset();
  if (thread_.joinable()) thread_.join();
}

std::size_t DelayedAnswers::Waiting() const {
  MutexLock lock(mu_);
  return waiting_;
}

}  // namespace acesso
