/*
 * Runs the openssl command once to write a self-signed certificate and its key, and returns their
 * paths only after it exits with 0 and the key's mode is set.
 */
#include "tests/support/test_certificate.h"

#include <stdexcept>
#include <string>

#include "tests/support/process_runner.h"

namespace acesso::test {

TestCertificate MakeTestCertificate(const std::filesystem::path& dir, std::string_view stem,
                                    int days) {
  // Suffixes are appended, not swapped for an extension: stem "a.b" gives a.b.crt and a.b.key.
  TestCertificate made{dir / (std::string(stem) + ".crt"), dir / (std::string(stem) + ".key")};
  ProcessOptions options;
  options.args = {"req",
                  "-x509",
                  "-newkey",
                  "ec",
                  "-pkeyopt",
                  "ec_paramgen_curve:prime256v1",
                  "-nodes",
                  "-days",
                  std::to_string(days),
                  "-subj",
                  "/CN=localhost",
                  "-addext",
                  "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1",
                  "-keyout",
                  made.key.string(),
                  "-out",
                  made.certificate.string()};
  const ProcessResult result = RunProcess("openssl", std::move(options));
  // An empty status, left when the time limit kills openssl, also differs from 0, so a timeout
  // throws too.
  if (result.status != 0) {
    throw std::runtime_error("openssl req failed: " + result.out + result.err);
  }
  // Replaces the whole mode, whatever the umask gave.
  std::filesystem::permissions(
      made.key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return made;
}

}  // namespace acesso::test
