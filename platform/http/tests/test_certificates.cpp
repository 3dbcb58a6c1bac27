/*
 * Builds a two-level certificate chain in memory and writes it out as three PEM files. The CA
 * comes first, because its key signs the server certificate and its subject becomes that
 * certificate's issuer. Files are written only once both certificates exist, so a failure while
 * building them leaves nothing in the directory. Failures caught by check surface as
 * std::runtime_error, and the unique_ptr aliases release the OpenSSL objects on the way out.
 */
#include "platform/http/tests/test_certificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace zurera::platform::http::test {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// The context gives OpenSSL the subject and issuer certificates, from which it works out values
// such as "hash" and "keyid". X509_add_ext stores a copy, so the extension made here still has to
// be freed.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

// issuer == nullptr: self-signed.
Cert new_certificate(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key,
                     bool is_ca, const std::string& alt_names) {
  Cert cert(X509_new(), &X509_free);
  check(cert != nullptr, "X509_new");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago until 24 hours from now, so a slightly slow clock still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "X509_set_issuer_name");
  // "hash" is computed from the public key, so the key must already be set. The CA's identifier is
  // also what "keyid" copies into the server certificate below.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    add_extension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, alt_names.c_str());
  }
  // Signing comes last because the signature covers all the fields above. X509_sign returns the
  // signature's length, hence the test for more than zero.
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

// Writes the certificate if there is one, otherwise the key, unencrypted since no cipher is
// passed. The file is closed before the result is checked, so a throw does not leak the handle.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "fopen");
  const bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                                  : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "PEM_write");
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& directory,
                                        const std::string& subject_alt_names) {
  const Key ca_key = new_key();
  const Cert ca = new_certificate(ca_key.get(), "zurera test CA", 1, nullptr, nullptr, true, {});
  const Key server_key = new_key();
  const Cert server = new_certificate(server_key.get(), "zurera test server", 2, ca.get(), ca_key.get(),
                                      false, subject_alt_names);

  TestCertificates files{(directory / "ca.pem").string(), (directory / "server.pem").string(),
                         (directory / "server-key.pem").string()};
  write_pem(files.ca_file, ca.get(), nullptr);
  write_pem(files.server_cert_file, server.get(), nullptr);
  write_pem(files.server_key_file, nullptr, server_key.get());
  return files;
}

}  // namespace zurera::platform::http::test
