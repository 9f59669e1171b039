#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace acesso {

// Descriptors the program keeps for itself besides its connections: the listener, the
// log and error files, the console, the cache directory, the libraries' own.
inline constexpr std::uint64_t kOwnFileMargin = 64;

// The listener's caps that hold a descriptor each: connection threads (max_connections) and
// the delayed answers' connections on top of them (max_delayed_answers).
struct DescriptorCaps {
  std::size_t connections = 0;
  std::size_t delayed_answers = 0;
  bool operator==(const DescriptorCaps&) const = default;
};

// The caps that fit `open_file_limit` with kOwnFileMargin and `reserved` (descriptors the
// program declares for itself: its database, its helper processes' sockets) to spare:
// `asked` itself when it fits, else the room left shared between the two in proportion to
// what was asked, with at least 1 connection. No limit (nullopt) leaves `asked` as it is.
DescriptorCaps FitDescriptorCaps(std::optional<std::uint64_t> open_file_limit, DescriptorCaps asked,
                                 std::uint64_t reserved);

// The start's log line for caps lowered from `asked` to `fitted` under `open_file_limit`:
// "MaxConnections lowered to 768 and MaxDelayedAnswers to 192 to fit the open-file limit of
// 1024 (64 descriptors kept for the program's own files, 40 reserved for its database and
// workers)". Only the lowered caps are named; the reserved part only when `reserved` > 0.
std::string DescribeDescriptorFit(DescriptorCaps asked, DescriptorCaps fitted,
                                  std::uint64_t open_file_limit, std::uint64_t reserved);

// Raises this process's soft limit on open files to its hard limit, and returns the soft
// limit in force afterwards (nullopt: unlimited). When the raise is refused the old soft
// limit stays and is returned.
std::optional<std::uint64_t> RaiseOpenFileLimit();

}  // namespace acesso
