#pragma once
// Where the inference vault listens. The vault of this process listens on a
// Unix socket made for the run: a fresh directory only the owner may enter
// (0700) holding the socket (0600), removed when the listener ends, so only
// the user who runs the peer can reach it. A client connects to the socket
// that ZURERA_INFERENCE_IPC_SOCKET names, else to this process's vault.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/result.hpp"

namespace zurera {

inline constexpr std::string_view kVaultNotListeningText = "inference vault is not listening";

// The socket path of this process's vault while its listener runs.
class VaultEndpoint {
 public:
  void set(std::string path);
  // Clears the path if it is still `path` (a newer listener keeps its own).
  void clear(const std::string& path);
  std::string path() const;

 private:
  mutable std::mutex mutex_;
  std::string path_;
};

// ZURERA_INFERENCE_IPC_SOCKET when set and not blank (untrimmed), else none.
std::optional<std::string> inference_ipc_socket();

// The socket a client connects to: the setting above, else the endpoint's
// path; kVaultNotListeningText when there is neither.
Result<std::string> vault_client_path(const VaultEndpoint* endpoint);

// The run's private directory and the socket path inside it. The directory
// (and whatever is left in it) goes with the last copy.
class VaultSocketDir {
 public:
  // A fresh directory under XDG_RUNTIME_DIR, else TMPDIR, else /tmp (the
  // first that takes one whose socket path fits an address).
  static Result<VaultSocketDir> create();
  const std::string& socket_path() const { return state_->socket_path; }

 private:
  struct State {
    std::filesystem::path dir;
    std::string socket_path;
    ~State();
  };
  std::shared_ptr<State> state_;
};

}  // namespace zurera
