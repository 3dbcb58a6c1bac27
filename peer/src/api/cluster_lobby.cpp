/*
 * Sends the cluster requests to the lobby and turns each outcome into a decoded value or an error
 * text. Create and join share one POST helper, which takes a finished JSON body and the prefix for
 * its failure text. The create body is built by a separate function, so a caller makes that text
 * first and then hands it to the call. Listing is a GET, which for a known peer first waits for a
 * signature made as a job of the database. Storing a returned cluster is left to the caller.
 */
#include "api/cluster_lobby.hpp"

#include <nlohmann/json.hpp>

#include "config/lobby_url.hpp"
#include "lobby/lobby_reply.hpp"
#include "lobby/peer_auth.hpp"
#include "platform/core/text.hpp"
#include "platform/json/json.hpp"
#include "platform/json/uuid.hpp"

namespace zurera {

namespace http = platform::http;
namespace asio = boost::asio;
using platform::core::is_blank;
using platform::core::trim_unicode;

namespace {

// A member sent only when it has more than blanks; null otherwise.
nlohmann::ordered_json unless_blank(const std::optional<std::string>& text) {
  if (text && !is_blank(*text)) return *text;
  return nullptr;
}

std::string ordered_text(const nlohmann::ordered_json& body) {
  // Compact output with non-ASCII text left unescaped. The replace handler matters because these
  // strings come from outside: with the default handler, dump throws on invalid UTF-8, while here
  // the bad bytes become U+FFFD.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<ClusterResponse> read_cluster_response(std::string_view body) {
  return platform::json::read<ClusterResponse>(body);
}

// The parameters are taken by value so that the coroutine frame owns them while the send is
// suspended.
asio::awaitable<Result<ClusterResponse>> post_cluster_call(http::Client client, std::string url,
                                                           std::string body, std::string failure) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.set("Content-Type", "application/json");
  // The body can be moved, but the URL above is copied because the error text still needs it after
  // the request has been given away.
  request.body = std::move(body);
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return fail(lobby_error_text(url, reply.error()));
  // A reply did arrive here, so its status and body go into the text. With the prefix "Cluster
  // join failed" the result reads "Cluster join failed (status): body".
  if (!reply->ok()) {
    co_return fail(failure + " (" + http_status_text(reply->status) + "): " + reply_body_text(*reply));
  }
  co_return decode_reply_body(*reply, read_cluster_response);
}

}  // namespace

std::string cluster_create_body(const std::string& peer_id, const CreateClusterBody& body,
                                const std::string& visibility) {
  // An ordered_json keeps insertion order, so the order of these assignments is the key order on
  // the wire.
  nlohmann::ordered_json out;
  auto creator = platform::json::Uuid::parse(peer_id);
  out["created_by_peer_id"] =
      creator ? nlohmann::ordered_json(creator->to_string()) : nlohmann::ordered_json();
  out["name"] = unless_blank(body.name);
  out["password"] = unless_blank(body.password);
  // Unlike name and password, which are written as null when blank, this key is left out when no
  // flags were given.
  if (body.required_attestation_flags) out["required_attestation_flags"] = *body.required_attestation_flags;
  out["visibility"] = visibility;
  return ordered_text(out);
}

asio::awaitable<Result<ClusterResponse>> create_cluster_at_lobby(http::Client client,
                                                                 std::string lobby_address,
                                                                 std::string body) {
  std::string url = lobby_http_url(lobby_address, "/api/clusters/create");
  std::string failure = "Cluster creation failed";
  co_return co_await post_cluster_call(std::move(client), std::move(url), std::move(body),
                                       std::move(failure));
}

asio::awaitable<Result<ClusterResponse>> join_cluster_by_id(http::Client client, std::string lobby_address,
                                                            std::string cluster_id,
                                                            std::optional<std::string> name,
                                                            std::optional<std::string> password) {
  auto id = platform::json::Uuid::parse(trim_unicode(cluster_id));
  if (!id) co_return fail(std::move(id.error()));
  nlohmann::ordered_json body;
  body["cluster_id"] = id->to_string();
  // The name is trimmed, so " lab " is sent as "lab". The password is only tested for blanks and
  // otherwise goes out exactly as typed, with any outer spaces.
  if (name) body["name"] = std::string(trim_unicode(*name));
  body["password"] = unless_blank(password);
  std::string url = lobby_http_url(lobby_address, "/api/clusters/join");
  std::string failure = name ? "Private cluster join failed" : "Cluster join failed";
  std::string text = ordered_text(body);
  co_return co_await post_cluster_call(std::move(client), std::move(url), std::move(text),
                                       std::move(failure));
}

asio::awaitable<Result<std::vector<ClusterListView>>> list_lobby_clusters(
    http::Client client, TxDb db, std::string lobby_address, std::optional<std::string> peer_id) {
  std::string url = lobby_http_url(lobby_address, "/api/clusters");
  if (peer_id && !is_blank(*peer_id)) {
    // The job borrows the store through a pointer into this frame, which stays suspended until the
    // job has finished. The await must therefore stay in this function.
    const TxDb* store = &db;
    auto job = [store, id = *peer_id](const platform::store::Store&) {
      return sign_lobby_request(*store, id);
    };
    Result<SignedRequest> signed_request = co_await db.jobs().run(std::move(job));
    if (!signed_request) co_return fail(std::move(signed_request.error()));
    // The signature travels in the query string, so it has to exist before the GET. Without a peer
    // id the URL stays bare and the list is requested unsigned.
    url += "?" + signed_request_query(*peer_id, *signed_request);
  }
  http::Headers no_headers;
  auto reply = co_await client.get(url, std::move(no_headers));
  if (!reply) co_return fail(lobby_error_text(url, reply.error()));
  if (!reply->ok()) {
    co_return fail("List clusters failed (" + http_status_text(reply->status) +
                   "): " + reply_body_text(*reply));
  }
  co_return decode_reply_body(*reply, read_cluster_list);
}

}  // namespace zurera
