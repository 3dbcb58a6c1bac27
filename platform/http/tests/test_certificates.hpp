#pragma once
// Test helper: a throw-away CA and a server certificate signed by it, made with
// OpenSSL at test time and written as PEM files into a directory.
#include <filesystem>
#include <string>

namespace zurera::platform::http::test {

struct TestCertificates {
  std::string ca_file;           // the CA certificate (what a client trusts)
  std::string server_cert_file;  // the server certificate
  std::string server_key_file;   // its private key
};

// subject_alt_names in OpenSSL's text form, e.g. "IP:127.0.0.1,DNS:localhost".
// Throws std::runtime_error when OpenSSL fails.
TestCertificates make_test_certificates(const std::filesystem::path& directory,
                                        const std::string& subject_alt_names);

}  // namespace zurera::platform::http::test
