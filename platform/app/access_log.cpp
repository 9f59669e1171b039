#include "platform/app/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/text/code_page.h"

namespace acesso {

namespace json = boost::json;

namespace {

// How long the writer waits for a batch of records before it writes what there is (and looks
// at its drop count again): how late a line may reach the file.
constexpr std::chrono::milliseconds kWriterWait{100};
// Each write() holds whole lines and no more than this unless one line is longer: on standard
// output, which a pipe or a socket may share with the console's lines, PIPE_BUF, so that no line
// is split by another writer's; to a file of its own, which only this writer appends to, more
// lines a write and fewer writes.
constexpr std::size_t kMaxSharedWrite = PIPE_BUF;
constexpr std::size_t kMaxFileWrite = std::size_t{64} << 10;

// "2027-01-01T02:25:02.123Z".
std::string Rfc3339Millis(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto millis = floor<milliseconds>(time);
  const auto day = floor<days>(millis);
  const year_month_day date{day};
  const hh_mm_ss time_of_day{millis - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time_of_day.hours().count()),
                static_cast<int>(time_of_day.minutes().count()),
                static_cast<int>(time_of_day.seconds().count()),
                static_cast<int>(time_of_day.subseconds().count()));
  return text;
}

bool IsAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Boost.JSON escapes control characters, '"' and '\' but copies bytes >= 0x80 as they are:
// a client's malformed UTF-8 would leave a line that no strict reader takes.
json::string Text(std::string_view text, const json::storage_ptr& memory) {
  if (IsAscii(text)) return json::string(text, memory);
  return json::string(ValidUtf8(text), memory);
}

std::string ErrorText(int error) { return std::system_category().message(error); }

}  // namespace

std::string AccessLogLine(const RequestRecord& record) {
  unsigned char buffer[4096];
  json::monotonic_resource resource(buffer, sizeof buffer);
  const json::storage_ptr memory(&resource);
  json::object line(memory);
  line.reserve(16 + record.note.Fields.size());
  line.emplace("time", Rfc3339Millis(record.time));
  line.emplace("client", Text(record.client, memory));
  if (!record.method.empty()) line.emplace("method", Text(record.method, memory));
  if (!record.path.empty()) line.emplace("path", Text(record.path, memory));
  line.emplace("status", record.status);
  line.emplace("bytes", record.bytes);
  line.emplace("duration_us",
               std::chrono::duration_cast<std::chrono::microseconds>(record.duration).count());
  line.emplace("sent", record.sent);
  line.emplace("tls", record.secure);
  if (!record.note.Session.empty()) line.emplace("instance", Text(record.note.Session, memory));
  if (!record.user_agent.empty()) line.emplace("user_agent", Text(record.user_agent, memory));
  if (!record.note.Refusal.empty()) line.emplace("refusal", Text(record.note.Refusal, memory));
  for (const auto& [name, value] : record.note.Fields) {
    line.emplace(Text(name, memory), Text(value, memory));  // an existing key stays
  }
  return json::serialize(line);
}

AccessLogQueue::AccessLogQueue(std::size_t capacity, Clock::duration report_every)
    : capacity_(capacity), report_every_(report_every) {}

bool AccessLogQueue::Push(const RequestRecord& record) noexcept {
  try {
    RequestRecord copy = record;  // before the lock: the copy allocates
    bool batch = false;
    {
      MutexLock lock(mu_);
      if (records_.size() >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      records_.push_back(std::move(copy));
      batch = records_.size() == kBatch;
    }
    // Take() waits for a batch: the one record that makes it wakes the writer.
    if (batch) cv_.notify_one();
    return true;
  } catch (...) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
}

void AccessLogQueue::Take(std::vector<RequestRecord>& into, std::chrono::milliseconds wait) {
  into.clear();
  MutexLock lock(mu_);
  mu_.AwaitFor(cv_, wait, [&]() REQUIRES(mu_) { return records_.size() >= kBatch || woken_; });
  woken_ = false;
  // The spent vector goes back with its room, so that Push rarely allocates under the lock.
  records_.swap(into);
}

void AccessLogQueue::Wake() {
  {
    MutexLock lock(mu_);
    woken_ = true;
  }
  cv_.notify_one();
}

std::optional<std::string> AccessLogQueue::DropLine(Clock::time_point now, bool final) {
  const std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
  if (dropped == reported_) return std::nullopt;
  if (!final && last_report_ && now - *last_report_ < report_every_) return std::nullopt;
  const std::uint64_t count = dropped - reported_;
  reported_ = dropped;
  last_report_ = now;
  return "Access log: " + std::to_string(count) + (count == 1 ? " line" : " lines") +
         " dropped since the last report, more than " + std::to_string(capacity_) +
         " were waiting to be written";
}

// The writer's side: the open file, and what it says of failures. Writer thread only, once it
// runs.
class AccessLog::Output {
 public:
  Output(std::string target, const std::function<void(std::string)>& report)
      : target_(std::move(target)), report_(report) {
    if (target_ == "-") {
      fd_ = STDOUT_FILENO;
      return;
    }
    fd_ = Open();
    if (fd_ < 0) {
      const int error = errno;
      failing_ = true;
      Say("Access log: cannot open " + target_ + ": " + ErrorText(error) +
          "; its lines are lost until it opens (SIGUSR2 tries again)");
    }
  }
  ~Output() {
    if (fd_ >= 0 && fd_ != STDOUT_FILENO) ::close(fd_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void Reopen() {
    if (target_ == "-") return;
    const int fd = Open();
    if (fd < 0) {
      const int error = errno;
      Say("Access log: cannot open " + target_ + " again: " + ErrorText(error) +
          (fd_ >= 0 ? "; still writing to the file open before" : "; its lines are lost"));
      return;
    }
    if (fd_ >= 0) {
      ::close(fd_);
    } else {
      Recovered();
    }
    fd_ = fd;
  }

  // Adds one line, with its newline.
  void Line(std::string_view line) {
    const std::size_t max_write = target_ == "-" ? kMaxSharedWrite : kMaxFileWrite;
    if (!pending_.empty() && pending_.size() + line.size() > max_write) Flush();
    pending_ += line;
    ++pending_lines_;
  }
  void Lost(std::uint64_t lines) { lost_ += lines; }

  // Writes the lines added since the last call.
  void Flush() {
    if (pending_.empty()) return;
    std::string_view rest = pending_;
    const std::uint64_t lines = pending_lines_;
    pending_lines_ = 0;
    if (fd_ < 0) {
      lost_ += lines;
      pending_.clear();
      return;
    }
    int error = 0;
    if (cut_line_) {
      // A write that failed within a line left it cut: the next one begins a line of its own.
      std::string_view newline = "\n";
      error = WriteAll(newline);
    }
    if (error == 0) error = WriteAll(rest);
    if (error == 0) {
      if (failing_) Recovered();
    } else {
      std::uint64_t unwritten = 0;
      for (const char c : rest) unwritten += c == '\n' ? 1 : 0;
      lost_ += unwritten;
      if (!failing_) {
        failing_ = true;
        Say("Access log: writing " + target_ + " failed: " + ErrorText(error) +
            "; its lines are lost until it works again");
      }
    }
    pending_.clear();
  }

  // At the stop: the lines lost to a failure that never ended.
  void Finish() {
    Flush();
    if (failing_ && lost_ > 0) {
      Say("Access log: " + std::to_string(lost_) + " lines of " + target_ + " lost");
    }
  }

  // Says `line` on the report; a report that fails costs the line only.
  void Say(std::string line) noexcept {
    try {
      report_(std::move(line));
    } catch (...) {
    }
  }

 private:
  int Open() const {
    return ::open(target_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  }

  void Recovered() {
    failing_ = false;
    Say("Access log: writing " + target_ + " again; " + std::to_string(lost_) +
        " lines lost meanwhile");
    lost_ = 0;
  }

  // Writes `bytes` whole, moving `bytes` past what went; 0, or the error that stopped it.
  int WriteAll(std::string_view& bytes) {
    while (!bytes.empty()) {
      const ssize_t wrote = ::write(fd_, bytes.data(), bytes.size());
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      const auto done = static_cast<std::size_t>(wrote);
      cut_line_ = bytes[done - 1] != '\n';
      bytes.remove_prefix(done);
    }
    return 0;
  }

  const std::string target_;
  const std::function<void(std::string)>& report_;
  int fd_ = -1;
  bool failing_ = false;    // said, and not yet said to work again
  std::uint64_t lost_ = 0;  // lines lost since failing_ was set
  bool cut_line_ = false;   // the last write ended within a line
  std::string pending_;
  std::uint64_t pending_lines_ = 0;
};

AccessLog::AccessLog(std::string target, std::function<void(std::string)> report,
                     AccessLogOptions options)
    : report_(std::move(report)),
      clock_(options.clock != nullptr ? *options.clock : steady_),
      queue_(options.capacity, options.report_every),
      output_(std::make_unique<Output>(std::move(target), report_)),
      writer_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

AccessLog::~AccessLog() {
  writer_.request_stop();
  queue_.Wake();
  if (writer_.joinable()) writer_.join();
}

void AccessLog::Reopen() noexcept {
  reopen_.store(true);
  queue_.Wake();
}

void AccessLog::Run(std::stop_token stop) {
  std::vector<RequestRecord> batch;
  for (;;) {
    // Read before the Take: whatever was added before the stop was asked is in this batch.
    const bool stopping = stop.stop_requested();
    queue_.Take(batch, stopping ? std::chrono::milliseconds(0) : kWriterWait);
    // After the Take: the records added after a Reopen() go to the file opened for it.
    if (reopen_.exchange(false)) output_->Reopen();
    for (const RequestRecord& record : batch) {
      try {
        std::string line = AccessLogLine(record);
        line += '\n';
        output_->Line(line);
      } catch (...) {
        output_->Lost(1);  // out of memory: this line is all it costs
      }
    }
    try {
      output_->Flush();
      if (auto line = queue_.DropLine(clock_.Now(), stopping)) output_->Say(std::move(*line));
      if (stopping && batch.empty()) {
        output_->Finish();
        return;
      }
    } catch (...) {
      if (stopping) return;
    }
  }
}

}  // namespace acesso
