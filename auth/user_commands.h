#pragma once

#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>

#include "auth/credentials.h"

namespace acesso {

// Runs `acesso user ...`; `args` are the words after "user": {"add", NAME}, {"passwd", NAME},
// {"remove", NAME} or {"list"}. Works on the user database of `places` (default acesso.db in
// `program_dir`). `add` and `passwd` read the password from `in`: on a terminal asked twice
// without echo (prompts on `err`), otherwise the first line. Results go to `out`, errors to `err`
// in Portuguese. Returns 0 on success, 1 on an error, 2 for bad usage.
int RunUserCommand(std::span<const std::string> args, std::istream& in, std::ostream& out,
                   std::ostream& err, const std::filesystem::path& program_dir, bool in_is_terminal,
                   const CredentialPlaces& places = {});

}  // namespace acesso
