#pragma once
// The lobby calls of the cluster routes: create a private cluster, join one by
// id, and read the lobby's cluster list. None retries or touches shared state;
// each failure is the text the route answers with 502.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/network_bodies.hpp"
#include "config/cluster_response.hpp"
#include "lobby/lobby_records.hpp"
#include "platform/core/result.hpp"
#include "platform/http/client.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

// The body of POST /api/clusters/create, members in ascending key order; a
// peer id that is not a UUID is sent as null.
std::string cluster_create_body(const std::string& peer_id, const CreateClusterBody& body,
                                const std::string& visibility);

// POST {lobby}/api/clusters/create. Errors: the client's text, "Cluster
// creation failed ({status}): {body}", or the decoding error.
boost::asio::awaitable<Result<ClusterResponse>> create_cluster_at_lobby(platform::http::Client client,
                                                                        std::string lobby_address,
                                                                        std::string body);

// POST {lobby}/api/clusters/join by id (trimmed, any UUID text form), with
// the trimmed name when one is given. Errors: the UUID parser's text (nothing
// sent), the client's text, "Cluster join failed ({status}): {body}" (or
// "Private cluster join failed ..." when a name was given), or the decoding error.
boost::asio::awaitable<Result<ClusterResponse>> join_cluster_by_id(platform::http::Client client,
                                                                   std::string lobby_address,
                                                                   std::string cluster_id,
                                                                   std::optional<std::string> name,
                                                                   std::optional<std::string> password);

// GET {lobby}/api/clusters, signed with the peer's key when the peer id is not
// blank. Errors: the signing error (nothing sent), the client's text, "List
// clusters failed ({status}): {body}", or the decoding error.
boost::asio::awaitable<Result<std::vector<ClusterListView>>> list_lobby_clusters(
    platform::http::Client client, TxDb db, std::string lobby_address, std::optional<std::string> peer_id);

}  // namespace zurera
