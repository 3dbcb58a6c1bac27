/*
 * Builds a server context for TLS 1.2 and later from a certificate chain and a key. Each loading
 * step runs only if no error came before it, so the first failure is the one returned, as "tls: "
 * and its message.
 */
#include "platform/http/tls.hpp"

#include <boost/asio/ssl/context.hpp>

namespace zurera::platform::http {

Result<std::shared_ptr<boost::asio::ssl::context>> make_server_tls_context(
    const std::string& certificate_chain_file, const std::string& private_key_file) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                       ec);
  if (!ec) context->use_certificate_chain_file(certificate_chain_file, ec);
  // The key is loaded after the certificate, so OpenSSL can compare the two and report a pair that
  // does not match.
  if (!ec) context->use_private_key_file(private_key_file, ssl::context::pem, ec);
  if (ec) return fail("tls: " + ec.message());
  return context;
}

}  // namespace zurera::platform::http
