#pragma once

#include <filesystem>
#include <string_view>

namespace acesso::test {

// A self-signed certificate of the tests: ECDSA P-256, valid from now for `days` days for
// localhost, 127.0.0.1 and ::1, made by the openssl command. The key file is mode 0600.
struct TestCertificate {
  std::filesystem::path certificate;  // PEM
  std::filesystem::path key;          // PEM, unencrypted
};

// Makes `<stem>.crt` and `<stem>.key` in `dir`, replacing any there; throws
// std::runtime_error with openssl's own words when it fails.
TestCertificate MakeTestCertificate(const std::filesystem::path& dir,
                                    std::string_view stem = "server", int days = 30);

}  // namespace acesso::test
