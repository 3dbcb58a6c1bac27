#pragma once
// Where client_config.json lives, how it is loaded (with the migration of two
// older forms) and how every change is written back.
#include <optional>
#include <string>
#include <string_view>

#include "config/client_config.hpp"
#include "platform/core/result.hpp"

namespace zurera {

inline constexpr const char* kClientConfigFileName = "client_config.json";
inline constexpr const char* kLegacyPeerConfigFileName = "peer_config.json";

inline constexpr const char* kTxDbFileName = "zurera_transactions.db";

// ZURERA_CONFIG_PATH unchanged when set, else "client_config.json".
std::string client_config_path();

// ZURERA_TX_DB_PATH when set to something other than blanks (untrimmed); else
// "zurera_transactions.db" in the configuration file's directory, or bare.
std::string tx_db_path();

// Never fails. A file that exists but cannot be parsed is renamed to
// "<path>.bad-<UTC time>" with a line on stderr, so the next save cannot
// destroy what it held; the run then starts with the default record. The
// line says that the copy holds the peer's identity and memberships and how
// to put it back.
ClientConfig load_client_config();

// A configuration file that could not be read and was moved aside.
struct ConfigKeptAside {
  std::string path;     // where the file was (and where it goes back)
  std::string kept_as;  // the copy's path
  std::string reason;   // why it could not be read
};

// What the last load_client_config() of this process moved aside, if anything.
std::optional<ConfigKeptAside> config_kept_aside_at_load();

// Copies the file at `path` to "<path>.<tag>-<UTC time>" beside it (a free
// name), before a change that drops what the copy keeps. Answers the copy's path.
Result<std::string> keep_copy_beside(const std::string& path, std::string_view tag);

// Turns the legacy llm_backend/llm_url pair into one server entry when no
// server is configured.
void migrate_legacy_llm_server(ClientConfig& config);

// Writes the whole record atomically (temporary file, fsync, rename), mode 0600.
Result<void> save_client_config(const ClientConfig& config);

// Whether save_client_config can write the file where client_config_path()
// names it (nothing is written). The error names the path and what to change.
Result<void> check_client_config_savable();

// An independent deep copy.
ClientConfig clone_client_config(const ClientConfig& config);

}  // namespace zurera
