/*
 * Handles the lobby side of a peer's start: a probe that only prints, then a refresh of the stored
 * identity followed by the location look-up. The refresh sends a snapshot of the configuration,
 * and its outcome either updates the identity, drops it or leaves it alone. Since the
 * configuration can change while the request runs, both writing paths compare the peer id again
 * inside the commit. Commits run on the blocking pool; after one, the shared runtime state is
 * brought into line and the managers are told to resync when ids changed.
 */
#include "peer_core/lobby_startup.hpp"

#include <filesystem>

#include "config/client_config_env.hpp"
#include "config/client_config_file.hpp"
#include "lobby/lobby_calls.hpp"
#include "network/manager_resync.hpp"
#include "peer_core/startup_settings.hpp"
#include "platform/core/console.hpp"
#include "platform/core/text.hpp"
#include "platform/runtime/run_blocking.hpp"
#include "tx_db/server_secrets.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace console = platform::core::console;

// Nothing is returned and a failure only prints, so the caller cannot make the start depend on the
// answer.
asio::awaitable<void> probe_lobby_at_start(platform::http::Client lobby, std::string lobby_host) {
  auto probe = co_await fetch_lobby_config(lobby, lobby_host);
  if (probe) {
    console::out(" ✅ Lobby reachable — peer_registration=" + probe->peer_registration);
  } else {
    console::err(" ⚠️ Lobby probe failed: " + probe.error());
    print_lobby_hint();
  }
}

// Three outcomes: an error when the copy or the commit failed, an empty optional when the record
// no longer holds peer_id, and otherwise the old record with the path of the kept copy. The
// callback can only say whether to save, so a failed copy is carried out through copy_error.
Result<std::optional<DroppedIdentity>> drop_refused_identity(SharedClientConfig& config,
                                                             const std::string& peer_id) {
  DroppedIdentity dropped;
  std::optional<std::string> copy_error;
  auto committed = config.commit([&](ClientConfig& record) {
    // Another identity may have been stored since the refused one was sent; the refusal does not
    // apply to it.
    if (record.peer_id != peer_id) return false;
    // Taken before the reset below, as the printed line names the ids and clusters that are about
    // to go.
    dropped.before = record;
    // The copy is made under the commit's turn, so no other save comes
    // between. An identity that no file holds yet (one read from the legacy
    // file, which stays as it is) leaves nothing to copy.
    const std::string path = client_config_path();
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
      auto kept = keep_copy_beside(path, "refused");
      if (!kept) {
        copy_error = kept.error();
        // Without a copy the identity is not dropped, because the user could not get it back.
        return false;
      }
      dropped.kept_copy = std::move(*kept);
    }
    reset_peer_identity(record);
    return true;
  });
  // Checked first: after a failed copy the callback returned false, which would otherwise read as
  // "another identity is stored".
  if (copy_error) return fail(*copy_error);
  if (!committed) return fail(committed.error());
  if (!*committed) return std::optional<DroppedIdentity>();
  return std::optional<DroppedIdentity>(std::move(dropped));
}

namespace {

std::string named_list(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

// Gives for example "2 cluster memberships (a, b)", "1 swarm membership (x)" or, with no entries,
// "0 swarm memberships" without brackets. `name` picks the text shown for one entry.
template <typename Membership, typename Name>
std::string memberships_text(const std::vector<Membership>& memberships, const char* kind, Name name) {
  std::vector<std::string> names;
  for (const auto& membership : memberships) names.push_back(name(membership));
  std::string text =
      std::to_string(memberships.size()) + " " + kind + " membership" + (memberships.size() == 1 ? "" : "s");
  if (!names.empty()) text += " (" + named_list(names) + ")";
  return text;
}

}  // namespace

std::string dropped_identity_line(const DroppedIdentity& dropped, const std::string& why) {
  const ClientConfig& before = dropped.before;
  std::string line = "⚠️ Lobby peer identity rejected: " + why + " — dropped peer id " +
                     before.peer_id.value_or("(none)") + ", service " + before.service_id.value_or("(none)");
  if (before.service_name) line += " (" + *before.service_name + ")";
  // A membership without a name is listed by its id, so the list has as many entries as the count
  // before it.
  line += ", " + memberships_text(before.clusters, "cluster",
                                  [](const ClusterMembership& m) { return m.name.value_or(m.cluster_id); });
  line += " and the completed setup; kept " +
          memberships_text(before.swarms, "swarm",
                           [](const SwarmMembership& m) { return m.name.value_or(m.swarm_id); });
  line += dropped.kept_copy.empty()
              ? "; there was no file to keep"
              : "; the previous file is kept as " + dropped.kept_copy +
                    " (to undo this, stop the peer and copy it back to " + client_config_path() + ")";
  return line;
}

namespace {

// An accepted identity: saved when the lobby gave other ids or another name
// (and the record still holds the identity that was sent); the peer's
// runtime record and the stored server secrets follow the new ids.
asio::awaitable<void> keep_accepted_identity(const std::shared_ptr<AppState>& state, const ClientConfig& sent,
                                             const RegisterPeerResponse& reply) {
  // The job owns copies of all it uses, since it runs on another executor than this coroutine.
  auto job = [config = state->config, sent, reply] {
    return config->commit([&](ClientConfig& record) {
      if (record.peer_id != sent.peer_id) return false;
      const ClientConfig before = record;
      apply_registration_result(record, reply);
      // Returning false skips the save, so a refresh that confirms the same ids and name does not
      // rewrite the file.
      return record.peer_id != before.peer_id || record.service_id != before.service_id ||
             record.service_name != before.service_name;
    });
  };
  auto committed = co_await platform::runtime::run_blocking(state->blocking->get_executor(), std::move(job));
  if (!committed) {
    console::err("⚠️ The identity the lobby confirmed could not be saved: " + committed.error());
    co_return;
  }
  // The balance is taken over even when nothing had to be saved; the ids further down follow only
  // a commit that took place.
  state->peer_state->with([&](PeerStateRecord& peer) { peer.credit_balance = reply.credit_balance; });
  if (!*committed) co_return;
  const ClientConfig& saved = **committed;
  state->peer_state->with([&](PeerStateRecord& peer) {
    peer.peer_id = saved.peer_id.value_or("");
    peer.service_id = saved.service_id.value_or("");
  });
  // A change of the service name alone ends here: the secrets depend on the two ids, and the
  // managers need no resync for it. The old ids come from `sent`, as the saved record already
  // holds the new ones.
  if (sent.peer_id != saved.peer_id || sent.service_id != saved.service_id) {
    // The stored server secrets were sealed under the old identity.
    auto moved = co_await tx_db_reencrypt_server_secrets(state->tx_db, sent.peer_id, sent.service_id,
                                                         saved.peer_id, saved.service_id);
    // A failure is only reported; the new identity is already saved and the managers must still
    // follow it.
    if (!moved)
      console::err("⚠️ Stored server secrets could not follow the new identity: " + moved.error());
    notify_managers(state->resync());
  }
}

// The lobby does not know the peer: the identity goes (the file kept beside
// it), and the running peer stops acting as a set-up one.
asio::awaitable<void> drop_identity(const std::shared_ptr<AppState>& state, const std::string& peer_id,
                                    const std::string& why) {
  auto job = [config = state->config, peer_id] { return drop_refused_identity(*config, peer_id); };
  auto dropped = co_await platform::runtime::run_blocking(state->blocking->get_executor(), std::move(job));
  if (!dropped) {
    console::err("⚠️ Lobby peer identity rejected: " + why + " — keeping the stored identity, since " +
                 dropped.error());
    co_return;
  }
  // Empty means that another identity has replaced the refused one, so the running state must stay
  // as it is.
  if (!*dropped) co_return;
  console::err(dropped_identity_line(**dropped, why));
  // refresh_identity_then_locate reads this flag again after the drop and then skips the location
  // look-up.
  state->setup_complete->store(false);
  state->peer_state->with([](PeerStateRecord& peer) {
    peer.peer_id.clear();
    peer.service_id.clear();
  });
  notify_managers(state->resync());
}

}  // namespace

asio::awaitable<void> refresh_identity_then_locate(std::shared_ptr<AppState> state,
                                                   platform::http::Client lobby, PeerCoreParts parts) {
  const ClientConfig sent = state->config->snapshot();
  // Only a set-up peer with a non-blank id has an identity to confirm. This check also makes it
  // valid to dereference sent.peer_id in the drop below.
  const bool refresh =
      state->setup_complete->load() && sent.peer_id && !platform::core::is_blank(*sent.peer_id);
  if (refresh && parts.refresh_peer_registration) {
    auto refreshed = co_await parts.refresh_peer_registration(lobby, sent, state->tx_db);
    if (refreshed) {
      co_await keep_accepted_identity(state, sent, *refreshed);
    } else if (refreshed.error().peer_unknown) {
      co_await drop_identity(state, *sent.peer_id, refreshed.error().text);
    } else {
      console::err("⚠️ Lobby peer identity refresh failed, keeping the stored identity: " +
                   refreshed.error().text);
    }
  }
  // Loaded again instead of reusing `refresh`, because drop_identity may have cleared it in the
  // meantime.
  if (!state->setup_complete->load() || !parts.lookup_location) co_return;
  auto location = co_await parts.lookup_location();
  if (!location) co_return;
  state->peer_state->with([&](PeerStateRecord& peer) { peer.location = location; });
  // The location goes to the peer's own record in any case, and to the lobby state only if there
  // is one.
  if (state->lobby_state)
    state->lobby_state->with([&](LobbyState::Data& data) { data.peer_info = location; });
}

}  // namespace zurera
