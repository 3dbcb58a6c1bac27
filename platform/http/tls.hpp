#pragma once
// TLS settings for a server (HTTPS in tests and fakes).
#include <memory>
#include <string>

#include "platform/core/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace zurera::platform::http {

// A server context from a PEM certificate chain and a PEM private key.
Result<std::shared_ptr<boost::asio::ssl::context>> make_server_tls_context(
    const std::string& certificate_chain_file, const std::string& private_key_file);

}  // namespace zurera::platform::http
