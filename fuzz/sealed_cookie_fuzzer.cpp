// Opening a pwd cookie: whatever a browser sends, under the program's key.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "auth/cookie_sealer.h"
#include "fuzz/fuzz_check.h"

namespace acesso::fuzz {
namespace {

// One sealer for the whole run, its key in a file of its own.
const CookieSealer& Sealer() {
  static const std::unique_ptr<CookieSealer> sealer = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "acesso-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr);
    auto made = std::make_unique<CookieSealer>(std::filesystem::path(dir) / "acesso.key");
    std::filesystem::remove_all(dir);
    return made;
  }();
  return *sealer;
}

}  // namespace
}  // namespace acesso::fuzz

// The input: a context (the user name) up to the first NUL, then the cookie value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace acesso;
  using namespace acesso::fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view context = split == std::string_view::npos ? "" : input.substr(0, split);
  const std::string_view sealed = split == std::string_view::npos ? input : input.substr(split + 1);
  const CookieSealer& sealer = Sealer();

  // Garbage never opens, and only what has the sealed form could.
  const std::optional<std::string> opened = sealer.Open(sealed, context);
  if (opened) FUZZ_CHECK(sealer.CouldBeSealed(sealed));

  // What this key seals opens with its context only, and has the sealed form.
  const std::string mine = sealer.Seal(sealed.substr(0, 1024), context);
  FUZZ_CHECK(sealer.CouldBeSealed(mine));
  const std::optional<std::string> back = sealer.Open(mine, context);
  FUZZ_CHECK(back && *back == sealed.substr(0, 1024));
  FUZZ_CHECK(!sealer.Open(mine, std::string(context) + "x"));
  // One flipped character anywhere of the value makes it refuse.
  if (!mine.empty()) {
    std::string tampered = mine;
    const std::size_t at = size % tampered.size();
    tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
    FUZZ_CHECK(!sealer.Open(tampered, context));
  }
  return 0;
}
