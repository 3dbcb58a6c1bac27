/*
 * Finds, loads and saves the configuration file, and gives the transaction database its place
 * beside it. Loading reads the bytes, checks that they are UTF-8 and parses them; a file that
 * fails on the way is renamed, and the run goes on with a legacy identity or the defaults. Every
 * outcome then passes the same migration and lobby address clean-up. The last file moved aside is
 * remembered under a mutex for later callers. Saving works out the path again through
 * client_config_path, so both directions follow the same variable.
 */
#include "config/client_config_file.hpp"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "config/atomic_file.hpp"
#include "config/client_config_json.hpp"
#include "config/lobby_url.hpp"
#include "platform/core/console.hpp"
#include "platform/core/env.hpp"
#include "platform/core/text.hpp"
#include "platform/json/uuid.hpp"

namespace zurera {
namespace {

constexpr std::string_view kNotAFile = "it is not a file";

// The file's bytes; none when there is none to read. A path that is there but
// cannot be read names why in `problem` (a missing file is no problem).
std::optional<std::string> read_whole_file(const std::string& path, std::string* problem = nullptr) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A missing file leaves `problem` empty, which is how the caller tells it from one that is there
  // but unusable. status follows symbolic links, so a link to a regular file is read.
  if (!std::filesystem::exists(status)) return std::nullopt;
  if (!std::filesystem::is_regular_file(status)) {
    if (problem) *problem = kNotAFile;
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (problem) *problem = "it cannot be opened for reading";
    return std::nullopt;
  }
  std::ostringstream out;
  // A file of no bytes comes back as empty text, not as none, so it goes on to the parser.
  out << in.rdbuf();
  if (in.bad()) {
    if (problem) *problem = "reading it failed";
    return std::nullopt;
  }
  return std::move(out).str();
}

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  // Digits and letters only, with no colons, so the stamp can be part of a file name.
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// "<path>.<tag>-<UTC time>", with "-2", "-3" … after it while that name is taken.
std::string free_name_beside(const std::string& path, std::string_view tag) {
  std::string base = path + "." + std::string(tag) + "-" + utc_stamp();
  std::string target = base;
  std::error_code ec;
  // The stamp counts whole seconds, so two copies made within one second would share a name
  // without the number.
  for (int n = 2; std::filesystem::exists(target, ec) && n < 1000; ++n)
    target = base + "-" + std::to_string(n);
  return target;
}

std::mutex kept_aside_mutex;
std::optional<ConfigKeptAside> kept_aside_at_load;  // under kept_aside_mutex

// Moves an unusable configuration file out of the way of the next save. The
// copy is all that is left of the peer's identity and memberships: the line
// says so, and how to get them back.
void keep_aside(const std::string& path, const std::string& reason) {
  const std::string target = free_name_beside(path, "bad");
  std::error_code ec;
  // The target is in the same directory, so this is a plain rename and no bytes are copied.
  std::filesystem::rename(path, target, ec);
  if (ec) {
    platform::core::console::err("⚠️ Configuration file " + path + " is unreadable (" + reason +
                                 ") and could not be kept aside (" + ec.message() + ")");
    return;
  }
  platform::core::console::err("⚠️ Configuration file " + path + " is unreadable (" + reason +
                               "); kept it as " + target +
                               ". It holds this peer's identity and memberships: to restore them, stop the "
                               "peer, fix the copy and put it back as " +
                               path + " (registering again instead makes a new peer id)");
  // Reached only after the rename worked, so a remembered entry names a copy that was really made.
  const std::lock_guard lock(kept_aside_mutex);
  kept_aside_at_load = ConfigKeptAside{.path = path, .kept_as = target, .reason = reason};
}

ClientConfig from_legacy_identity_file() {
  // The name is relative, so the file is looked for in the working directory. No `problem` is
  // passed: a legacy file that cannot be used is ignored without a message.
  auto text = read_whole_file(kLegacyPeerConfigFileName);
  if (!text || !platform::core::is_valid_utf8(*text)) return {};
  auto legacy = read_legacy_peer_config(*text);
  if (!legacy) return {};
  ClientConfig config;
  // Must come before the moves below, which take the strings out of legacy.
  config.setup_complete = !legacy->peer_id.empty() && !legacy->service_id.empty();
  config.peer_id = std::move(legacy->peer_id);
  config.service_id = std::move(legacy->service_id);
  // This pair is not the final form: migrate_legacy_llm_server turns it into a server entry later
  // in the same load.
  config.llm_backend = "ollama";
  config.llm_url = "http://127.0.0.1:11434";
  return config;
}

}  // namespace

std::string client_config_path() {
  return platform::core::env_var("ZURERA_CONFIG_PATH").value_or(kClientConfigFileName);
}

std::string tx_db_path() {
  if (auto value = platform::core::env_var("ZURERA_TX_DB_PATH"); value && !platform::core::is_blank(*value)) {
    return *value;
  }
  const std::filesystem::path config(client_config_path());
  const auto parent = config.parent_path();
  // With "conf/client_config.json" the database is "conf/zurera_transactions.db". A bare file name
  // has no parent, and "conf/" has no file name; both give the bare database name.
  if (!parent.empty() && config.has_filename()) return (parent / kTxDbFileName).string();
  return kTxDbFileName;
}

std::optional<ConfigKeptAside> config_kept_aside_at_load() {
  const std::lock_guard lock(kept_aside_mutex);
  return kept_aside_at_load;
}

ClientConfig load_client_config() {
  {
    // Forgets what an earlier load moved aside. The block ends the lock before keep_aside runs:
    // that function takes the same mutex, which is not recursive, and would otherwise deadlock.
    const std::lock_guard lock(kept_aside_mutex);
    kept_aside_at_load.reset();
  }
  std::string path = client_config_path();
  ClientConfig config;
  std::string problem;
  auto text = read_whole_file(path, &problem);
  // Something such as a directory is left where it is; the other problems lead to a rename.
  if (problem == kNotAFile) {
    // Nothing to keep aside, and nothing will be saved there either.
    platform::core::console::err("⚠️ Configuration path " + path + " is there but " + problem +
                                 "; starting with the defaults, which cannot be saved to it");
  } else if (!problem.empty()) {
    keep_aside(path, problem);
  }
  if (text && !platform::core::is_valid_utf8(*text)) {
    keep_aside(path, "not valid UTF-8");
    // Without text the next branch tries the legacy identity file. Text that is there but does not
    // parse leaves config at its defaults instead.
    text.reset();
  }
  if (!text) {
    config = from_legacy_identity_file();
  } else if (auto parsed = read_client_config(*text)) {
    config = std::move(*parsed);
  } else {
    keep_aside(path, parsed.error());
  }
  migrate_legacy_llm_server(config);
  config.lobby_host = normalize_lobby_address(config.lobby_host).address;
  return config;
}

Result<std::string> keep_copy_beside(const std::string& path, std::string_view tag) {
  // copy_options::none makes an existing target an error, so an older copy is not overwritten.
  const std::string target = free_name_beside(path, tag);
  std::error_code ec;
  // The copy keeps the file's permission bits: it holds the same secrets.
  std::filesystem::copy_file(path, target, std::filesystem::copy_options::none, ec);
  if (ec) return fail("could not copy " + path + " to " + target + ": " + ec.message());
  return target;
}

void migrate_legacy_llm_server(ClientConfig& config) {
  // Does nothing once an entry exists. The legacy pair is not cleared here, but it is never
  // written, so after the next save only the entry remains in the file.
  if (!config.llm_servers.empty() || !config.llm_url) return;
  LlmServerEntry entry;
  entry.id = platform::json::Uuid::random_v4().to_string();
  // A URL without a backend name is taken to be an Ollama server.
  entry.kind = config.llm_backend ? canonical_llm_kind(*config.llm_backend) : "ollama";
  entry.url = *config.llm_url;
  entry.attached = true;
  entry.source = "migration";
  config.llm_servers.push_back(std::move(entry));
}

Result<void> save_client_config(const ClientConfig& config) {
  return write_file_atomically(client_config_path(), write_client_config(config));
}

Result<void> check_client_config_savable() {
  const std::string path = client_config_path();
  // Goes by the same path as save_client_config, so the answer holds for the place a save would
  // use.
  if (auto checked = check_atomic_write(path); !checked) {
    return fail("The configuration file " + path + " cannot be saved: " + checked.error() +
                ". Point ZURERA_CONFIG_PATH at a file in a folder this program may write.");
  }
  return {};
}

ClientConfig clone_client_config(const ClientConfig& config) {
  return config;
}

}  // namespace zurera
