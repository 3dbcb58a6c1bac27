#pragma once
// The records of what waits for the user or runs on their behalf: the offers
// of other peers (a connection, a model start), the model starts this peer
// asked for and its local model runs. One type each, naming the network it
// belongs to, with one JSON form: the client status's.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zurera {

// The network an entry belongs to: a cluster (its lobby session) or a swarm.
struct NetworkRef {
  enum class Kind : std::uint8_t { cluster, swarm };
  Kind kind = Kind::cluster;
  std::string id;

  static NetworkRef cluster(std::string id) { return {Kind::cluster, std::move(id)}; }
  static NetworkRef swarm(std::string id) { return {Kind::swarm, std::move(id)}; }
  auto operator<=>(const NetworkRef&) const = default;
};

// A connection offer of another peer, waiting for the user's answer.
struct IncomingConnectionOffer {
  std::string req_id;
  std::string model;
  NetworkRef network;
  std::string requested_by;
  std::uint64_t received_at_unix = 0;
  bool operator==(const IncomingConnectionOffer&) const = default;
};

// A model-start offer of another peer, waiting for the user's answer.
struct IncomingModelOffer {
  std::string req_id;
  std::string model;
  NetworkRef network;
  std::string requested_by;
  std::uint64_t estimated_vram_mb = 0;
  std::optional<std::uint64_t> disk_size_mb;
  std::optional<bool> run_on_requester;
  std::uint64_t received_at_unix = 0;
  bool operator==(const IncomingModelOffer&) const = default;
};

// A model start this peer asked for, with the last word heard on it.
struct ModelStartRequest {
  std::string req_id;
  std::string model;
  NetworkRef network;
  std::string status;
  std::optional<std::uint8_t> progress_pct;
  std::optional<std::string> provider_peer;
  std::optional<std::vector<std::string>> peers;
  std::optional<std::string> message;
  std::uint64_t updated_at_unix = 0;
  bool operator==(const ModelStartRequest&) const = default;
};

// One local model run (a pull and warm-up, an inference-cell pull job).
struct LocalModelRunView {
  std::string job_id;
  std::string model;
  std::string status;
  std::optional<std::uint8_t> progress_pct;
  std::optional<std::string> message;
  std::uint64_t updated_at_unix = 0;
  bool operator==(const LocalModelRunView&) const = default;
};

}  // namespace zurera

// Their JSON forms: objects whose network is written as "cluster_id" or
// "swarm_id" in the place the status has always shown them; absent optionals
// are left out. Written only: the status is never read back.
namespace zurera::platform::json {
class Reader;
class Writer;
template <class T>
struct Codec;
template <>
struct Codec<zurera::IncomingConnectionOffer> {
  static bool read(Reader& r, zurera::IncomingConnectionOffer&);
  static void write(Writer& w, const zurera::IncomingConnectionOffer& value);
};
template <>
struct Codec<zurera::IncomingModelOffer> {
  static bool read(Reader& r, zurera::IncomingModelOffer&);
  static void write(Writer& w, const zurera::IncomingModelOffer& value);
};
template <>
struct Codec<zurera::ModelStartRequest> {
  static bool read(Reader& r, zurera::ModelStartRequest&);
  static void write(Writer& w, const zurera::ModelStartRequest& value);
};
template <>
struct Codec<zurera::LocalModelRunView> {
  static bool read(Reader& r, zurera::LocalModelRunView&);
  static void write(Writer& w, const zurera::LocalModelRunView& value);
};
}  // namespace zurera::platform::json
