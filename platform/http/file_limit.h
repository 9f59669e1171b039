#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace acesso {

// Descriptors the program keeps for itself besides its connections: the listener, the
// database, the log and error files, the console, the cache directory, the libraries' own.
inline constexpr std::uint64_t kOwnFileMargin = 64;

// The connection cap that fits `open_file_limit` (each connection holds one descriptor) with
// kOwnFileMargin to spare: `cap` itself when it fits, else the limit less the margin, and at
// least 1. No limit (nullopt) leaves `cap` as it is.
std::size_t FitConnectionCap(std::optional<std::uint64_t> open_file_limit, std::size_t cap);

// Raises this process's soft limit on open files to its hard limit, and returns the soft
// limit in force afterwards (nullopt: unlimited). When the raise is refused the old soft
// limit stays and is returned.
std::optional<std::uint64_t> RaiseOpenFileLimit();

}  // namespace acesso
