#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace acesso {

// The running executable (/proc/self/exe). Throws Error when it cannot be read.
std::filesystem::path ProgramPath();
// The directory that holds the running executable: port.ini, acesso.err, acesso.db live here.
std::filesystem::path ProgramDirectory();

// The application title for an executable file name: the name up to its first ".", its
// first character in upper case and the rest in lower case ("acesso" -> "Acesso").
std::string ApplicationTitle(std::string_view file_name);
// The start URL for `port`: "http://127.0.0.1:<port>/", without ":<port>" when it is 80; with
// `secure`, "https://127.0.0.1:<port>/", without ":<port>" when it is 443.
std::string StartUrl(int port, bool secure = false);
// The error file of an executable: named like it, with the extension "err".
std::filesystem::path ErrorFilePath(const std::filesystem::path& executable);

}  // namespace acesso
