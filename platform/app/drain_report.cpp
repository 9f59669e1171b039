#include "platform/app/drain_report.h"

namespace acesso {
namespace {

std::string SessionsLeft(std::size_t left) {
  return std::to_string(left) + (left == 1 ? " session left" : " sessions left");
}

}  // namespace

std::string DrainReport::Started(std::size_t left, Clock::time_point now) {
  shown_ = left;
  last_line_ = now;
  return "Drain started: " + SessionsLeft(left);
}

std::optional<std::string> DrainReport::Update(std::size_t left, Clock::time_point now) {
  if (left == shown_) return std::nullopt;
  // Sessions may end by the thousand in one expiry pass, or one by one all along: the log
  // gets the trend, and the end at once.
  if (left != 0 && now - last_line_ < interval_) return std::nullopt;
  shown_ = left;
  last_line_ = now;
  return "Drain: " + SessionsLeft(left);
}

}  // namespace acesso
