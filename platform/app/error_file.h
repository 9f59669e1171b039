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
// are serialised by one lock. Returns false when the file cannot be written.
bool AppendErrorFile(const std::filesystem::path& file, std::string_view message);

}  // namespace acesso
