/*
 * Fits a connection cap to the process's descriptor limit; RaiseOpenFileLimit's result has the
 * form FitConnectionCap takes.
 */
#include "platform/http/file_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace acesso {

std::size_t FitConnectionCap(std::optional<std::uint64_t> open_file_limit, std::size_t cap) {
  if (!open_file_limit) return cap;
  // Checked before the unsigned subtraction, which would otherwise wrap; a limit of 1024 leaves
  // room for 960.
  if (*open_file_limit <= kOwnFileMargin) return 1;
  const std::uint64_t room = *open_file_limit - kOwnFileMargin;
  return room >= cap ? cap : static_cast<std::size_t>(std::max<std::uint64_t>(room, 1));
}

std::optional<std::uint64_t> RaiseOpenFileLimit() {
  rlimit limit{};
  // An unreadable limit also yields nullopt, so FitConnectionCap then leaves the cap unchanged.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace acesso
