/*
 * Works out where the program lives and what it is called from the executable's own path and name,
 * and builds the local URL that opens it. No function keeps state, so they can be called in any
 * order.
 */
#include "platform/app/program_info.h"

#include <system_error>

#include "platform/core/error.h"

namespace acesso {

std::filesystem::path ProgramPath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("Could not find the program's own file: " + ec.message());
  return exe;
}

std::filesystem::path ProgramDirectory() { return ProgramPath().parent_path(); }

std::string ApplicationTitle(std::string_view file_name) {
  // Without a "." find returns npos, and substr then takes the whole name.
  std::string title(file_name.substr(0, file_name.find('.')));
  // The first character stays as it is. ASCII only: the title must not depend on the
  // process locale.
  for (std::size_t i = 1; i < title.size(); ++i) {
    char& c = title[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return title;
}

std::string StartUrl(int port, bool secure) {
  std::string url = secure ? "https://127.0.0.1" : "http://127.0.0.1";
  if (port != (secure ? 443 : 80)) url += ":" + std::to_string(port);
  return url + "/";
}

std::filesystem::path ErrorFilePath(const std::filesystem::path& executable) {
  std::filesystem::path file = executable;
  // Replaces the last extension only, or adds one: "a.b.c" becomes "a.b.err", and "acesso" becomes
  // "acesso.err".
  return file.replace_extension("err");
}

}  // namespace acesso
