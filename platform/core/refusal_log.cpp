#include "platform/core/refusal_log.h"

#include <utility>

namespace acesso {
namespace {

// Past this many addresses on record, those whose line is an interval old are forgotten, so
// that the record holds about the addresses of the last two intervals.
constexpr std::size_t kMaxAddresses = 4096;

}  // namespace

RefusalLog::RefusalLog(const Clock& clock, Write write, Clock::duration interval)
    : clock_(clock), write_(std::move(write)), interval_(interval) {}

void RefusalLog::Refused(std::string_view what, std::string_view address, std::string_view budget) {
  const Clock::time_point now = clock_.Now();
  std::uint64_t count = 0;
  {
    MutexLock lock(mu_);
    // At most one pass an interval: a flood from ever new addresses must cost each refusal
    // a lookup, not a walk over every address on record.
    if (entries_.size() > kMaxAddresses && (!last_prune_ || now - *last_prune_ >= interval_)) {
      last_prune_ = now;
      std::erase_if(entries_,
                    [&](const auto& item) { return now - item.second.last_line >= interval_; });
    }
    auto it = entries_.find(address);
    const bool first = it == entries_.end();
    if (first) it = entries_.emplace(std::string(address), Entry{now, 0}).first;
    Entry& entry = it->second;
    ++entry.unlogged;
    if (!first && now - entry.last_line < interval_) return;
    count = entry.unlogged;
    entry = Entry{now, 0};
  }
  if (!write_) return;
  std::string line(what);
  line += " refused for ";
  line += address;
  line += " (";
  line += budget;
  line += "): " + std::to_string(count) + (count == 1 ? " refusal" : " refusals") +
          " since the last line";
  write_(std::move(line));
}

}  // namespace acesso
