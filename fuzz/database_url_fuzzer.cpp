// The database URL as messages and logs show it: no password survives.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/postgres_user_store.h"
#include "fuzz/fuzz_check.h"

// The input is a URL or a keyword=value string; a password marked in it (the text between
// "<" and ">", at least 4 bytes) is put where a password goes, and must be gone from what is
// shown.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace acesso;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string shown = RedactedDatabaseUrl(input);
  FUZZ_CHECK(shown.size() <= input.size() + 64);

  const std::size_t open = input.find('<');
  const std::size_t close = input.find('>', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return 0;
  const std::string_view password = input.substr(open + 1, close - open - 1);
  if (password.size() < 4 || password.find_first_of(":@/?&=%# '\"\\<>") != std::string_view::npos) {
    return 0;
  }
  const std::string_view rest = input.substr(close + 1);
  // A password that the rest of the text holds anyway (as a host, say, or the user name).
  for (const std::string_view frame : {std::string_view("postgresql://user:@"),
                                       std::string_view("postgresql://host/db?password=&"),
                                       std::string_view("host=h password= dbname=d"), rest}) {
    if (frame.find(password) != std::string_view::npos) return 0;
  }
  const std::string uri = "postgresql://user:" + std::string(password) + "@" +
                          std::string(rest.substr(0, rest.find('?')));
  FUZZ_CHECK(RedactedDatabaseUrl(uri).find(password) == std::string::npos);
  const std::string parameter =
      "postgresql://host/db?password=" + std::string(password) + "&" + std::string(rest);
  FUZZ_CHECK(RedactedDatabaseUrl(parameter).find(password) == std::string::npos);
  const std::string keywords = "host=h password=" + std::string(password) + " dbname=d";
  FUZZ_CHECK(RedactedDatabaseUrl(keywords).find(password) == std::string::npos);
  return 0;
}
