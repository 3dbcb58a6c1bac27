// Fuzzes the configuration file reader and the lobby address normalisation.
// Besides crashes it checks that a document that reads is written back in a
// form that reads as the same record (legacy fields aside), and that a
// normalised lobby address always ends in ":" and a port.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/client_config_json.hpp"
#include "config/lobby_url.hpp"
#include "peer/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto config = zurera::read_client_config(text)) {
    config->cluster.reset();
    config->llm_backend.reset();
    config->llm_url.reset();
    auto again = zurera::read_client_config(zurera::write_client_config(*config));
    check(again.has_value());
    check(*again == *config);
  }

  zurera::LobbyAddress address = zurera::normalize_lobby_address(text);
  std::string_view port = std::string_view(address.address).substr(address.address.rfind(':') + 1);
  check(address.address.rfind(':') != std::string::npos && !port.empty());
  return 0;
}
