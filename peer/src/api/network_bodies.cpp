/*
 * Describes the JSON form of the cluster, swarm, schedule and peer request bodies. Overload choice
 * by the For tag leads to a const table that is built once, on first use, and returned by
 * reference. The order of the chained fields matches the structs, and with it the array form.
 */
#include "api/network_bodies.hpp"

#include "platform/json/json.hpp"

namespace zurera {

namespace json = platform::json;

const json::Record<CreateClusterBody>& json_record(json::For<CreateClusterBody>) {
  using B = CreateClusterBody;
  static const auto record = json::Record<B>("CreateClusterBody")
                                 .optional("name", &B::name)
                                 .defaulted("visibility", &B::visibility)
                                 .defaulted("password", &B::password)
                                 .defaulted("required_attestation_flags", &B::required_attestation_flags);
  return record;
}

// Neither cluster_id nor name is required here, so a body with both null still parses; choosing
// between them is left to the code that uses the body.
const json::Record<JoinClusterBody>& json_record(json::For<JoinClusterBody>) {
  using B = JoinClusterBody;
  static const auto record = json::Record<B>("JoinClusterBody")
                                 .optional("cluster_id", &B::cluster_id)
                                 .optional("name", &B::name)
                                 .defaulted("password", &B::password);
  return record;
}

const json::Record<MaintenanceBody>& json_record(json::For<MaintenanceBody>) {
  static const auto record =
      json::Record<MaintenanceBody>("MaintenanceBody").required("enabled", &MaintenanceBody::enabled);
  return record;
}

const json::Record<CreateSwarmBody>& json_record(json::For<CreateSwarmBody>) {
  static const auto record = json::Record<CreateSwarmBody>("CreateSwarmBody")
                                 .optional("name", &CreateSwarmBody::name)
                                 .optional("p2p_token", &CreateSwarmBody::p2p_token);
  return record;
}

// bootnodes is a plain vector, so leaving it out and sending an empty list look the same to the
// route.
const json::Record<JoinSwarmBody>& json_record(json::For<JoinSwarmBody>) {
  static const auto record = json::Record<JoinSwarmBody>("JoinSwarmBody")
                                 .required("p2p_token", &JoinSwarmBody::p2p_token)
                                 .optional("name", &JoinSwarmBody::name)
                                 .defaulted("bootnodes", &JoinSwarmBody::bootnodes);
  return record;
}

// The three optionals let a null stand for "leave unchanged": [false, null, null] turns the window
// off and names no new times.
const json::Record<ScheduleBody>& json_record(json::For<ScheduleBody>) {
  static const auto record = json::Record<ScheduleBody>("ScheduleBody")
                                 .optional("enabled", &ScheduleBody::enabled)
                                 .optional("start", &ScheduleBody::start)
                                 .optional("end", &ScheduleBody::end);
  return record;
}

// With its single field defaulted, even an empty array is a complete body.
const json::Record<BlockPeerBody>& json_record(json::For<BlockPeerBody>) {
  static const auto record =
      json::Record<BlockPeerBody>("BlockPeerBody").defaulted("reason", &BlockPeerBody::reason);
  return record;
}

const json::Record<ReportPeerBody>& json_record(json::For<ReportPeerBody>) {
  static const auto record =
      json::Record<ReportPeerBody>("ReportPeerBody").defaulted("reason", &ReportPeerBody::reason);
  return record;
}

}  // namespace zurera
