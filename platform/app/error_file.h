#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace acesso {

// One line of the error file: local date and time "YYYY-MM-DD HH:MM:SS", a blank, the
// message, CR LF.
std::string ErrorFileLine(std::chrono::system_clock::time_point when, std::string_view message);

// Appends ErrorFileLine(now, message) to `file`, creating it. Appends of the whole process
// are serialised by one lock. When the file cannot be opened, written or closed, says so in one
// line on standard error, with the file and the reason, and returns false.
bool AppendErrorFile(const std::filesystem::path& file, std::string_view message);

}  // namespace acesso
