/*
 * Fits the listener's descriptor caps to the process's open-file limit. RaiseOpenFileLimit yields
 * the limit in force, FitDescriptorCaps takes the reserve off it and scales both caps down when
 * they exceed the rest, and DescribeDescriptorFit words the result for the log. The first two use
 * nullopt for no limit, while the log line needs a number.
 */
#include "platform/http/file_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace acesso {

DescriptorCaps FitDescriptorCaps(std::optional<std::uint64_t> open_file_limit, DescriptorCaps asked,
                                 std::uint64_t reserved) {
  if (!open_file_limit) return asked;
  const std::uint64_t kept = kOwnFileMargin + reserved;
  // Unsigned subtraction would wrap round to a huge room when the limit is below what is kept.
  const std::uint64_t room = *open_file_limit > kept ? *open_file_limit - kept : 0;
  const std::uint64_t total = static_cast<std::uint64_t>(asked.connections) + asked.delayed_answers;
  // Past this line total exceeds room, so it is at least 1 and the division below is defined.
  if (room >= total) return asked;
  // Both shrink alike: lowering only the delayed answers would send every throttled answer at
  // once, lowering only the connections would leave few threads to serve anyone. In long
  // double, as the product need not fit 64 bits.
  const auto share = static_cast<std::uint64_t>(static_cast<long double>(room) *
                                                static_cast<long double>(asked.connections) /
                                                static_cast<long double>(total));
  // With a limit of 1024, nothing reserved and 1000 and 250 asked, room is 960, share is 960 *
  // 1000 / 1250 = 768, and 192 are left for the delayed answers. With room 0 the floor still
  // grants one connection, and the test below keeps the subtraction from wrapping.
  const std::uint64_t connections = std::max<std::uint64_t>(std::min(share, room), 1);
  DescriptorCaps fitted;
  fitted.connections = static_cast<std::size_t>(connections);
  fitted.delayed_answers = static_cast<std::size_t>(room > connections ? room - connections : 0);
  return fitted;
}

std::string DescribeDescriptorFit(DescriptorCaps asked, DescriptorCaps fitted,
                                  std::uint64_t open_file_limit, std::uint64_t reserved) {
  std::string line;
  // At least one cap must differ from what was asked, or the line starts without a subject.
  if (fitted.connections != asked.connections) {
    line = "MaxConnections lowered to " + std::to_string(fitted.connections);
  }
  if (fitted.delayed_answers != asked.delayed_answers) {
    line += line.empty() ? "MaxDelayedAnswers lowered to " : " and MaxDelayedAnswers to ";
    line += std::to_string(fitted.delayed_answers);
  }
  line += " to fit the open-file limit of " + std::to_string(open_file_limit) + " (" +
          std::to_string(kOwnFileMargin) + " descriptors kept for the program's own files";
  if (reserved > 0)
    line += ", " + std::to_string(reserved) + " reserved for its database and workers";
  return line + ")";
}

std::optional<std::uint64_t> RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // Tested after the raise, so a finite soft limit lifted to an unlimited hard one also counts as
  // no limit.
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace acesso
