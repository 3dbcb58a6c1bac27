#include "sidecar/vault_endpoint.hpp"

#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/core/env.hpp"
#include "platform/core/text.hpp"

namespace zurera {

namespace fs = std::filesystem;
using platform::core::env_var;

void VaultEndpoint::set(std::string path) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
}

void VaultEndpoint::clear(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (path_ == path) path_.clear();
}

std::string VaultEndpoint::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

std::optional<std::string> inference_ipc_socket() {
  auto value = env_var("ZURERA_INFERENCE_IPC_SOCKET");
  if (value && !platform::core::is_blank(*value)) return value;
  return std::nullopt;
}

Result<std::string> vault_client_path(const VaultEndpoint* endpoint) {
  if (auto configured = inference_ipc_socket()) return *configured;
  std::string path = endpoint ? endpoint->path() : std::string();
  if (path.empty()) return fail(std::string(kVaultNotListeningText));
  return path;
}

VaultSocketDir::State::~State() {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

Result<VaultSocketDir> VaultSocketDir::create() {
  std::vector<std::string> bases;
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    auto value = env_var(name);
    if (value && !value->empty() && value->front() == '/') bases.push_back(*value);
  }
  bases.emplace_back("/tmp");
  std::string last_error = "no directory for the vault socket";
  for (const auto& base : bases) {
    std::string pattern = (fs::path(base) / "zurera-vault-XXXXXX").string();
    if (pattern.size() + sizeof("/vault.sock") > sizeof(sockaddr_un{}.sun_path)) continue;
    // mkdtemp makes the directory with mode 0700.
    if (::mkdtemp(pattern.data()) == nullptr) {
      last_error = "vault socket directory under " + base + ": " + std::strerror(errno);
      continue;
    }
    VaultSocketDir made;
    made.state_ = std::make_shared<State>();
    made.state_->dir = pattern;
    made.state_->socket_path = (fs::path(pattern) / "vault.sock").string();
    return made;
  }
  return fail(std::move(last_error));
}

}  // namespace zurera
