#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace acesso {

// Starts desktop helpers (browser, clipboard) without a shell and reaps them when done.
// Main thread only.
class Desktop {
 public:
  Desktop() = default;
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Starts argv[0], searched in PATH, with argv as its arguments: `input` on its standard
  // input, its output discarded, none of this process's other descriptors inherited.
  // Returns the error text ("xdg-open: No such file or directory") when it cannot start.
  std::optional<std::string> Start(const std::vector<std::string>& argv,
                                   std::string_view input = {});
  // Opens `url` in the desktop's browser (xdg-open). Returns the error text, if any.
  std::optional<std::string> OpenUrl(const std::string& url);
  // Puts `text` on the clipboard through the first available of wl-copy, xclip and xsel.
  // Returns false when none could be started.
  bool CopyToClipboard(std::string_view text);
  // Collects helpers that have finished; never blocks.
  void Reap();

 private:
  std::vector<pid_t> children_;
};

// The OSC 52 escape sequence that asks the terminal to put `text` on the clipboard.
std::string Osc52Copy(std::string_view text);

}  // namespace acesso
