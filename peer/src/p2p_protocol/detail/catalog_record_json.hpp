#pragma once
// The eleven-field catalog body, declared once for both of its carriers: the stream
// message "catalogsync" and the gossip message "catalog_update".
#include <string>

#include "p2p_protocol/catalog_record.hpp"
#include "p2p_protocol/gpu_wire.hpp"
#include "platform/json/json.hpp"

namespace zurera::detail {

// A member of the shared body, seen as a member of the carrier type T.
template <class T, class M>
M T::*carried(M CatalogRecord::*member) {
  return member;
}

// Only peer_id, models and accepting_jobs are required; every other field may be left
// out, also off the end of the array form, which therefore holds 5 to 11 elements.
template <class T>
platform::json::Record<T> catalog_body_record(std::string name) {
  return platform::json::Record<T>(std::move(name))
      .required("peer_id", carried<T>(&CatalogRecord::peer_id))
      .required("models", carried<T>(&CatalogRecord::models))
      .defaulted("peer_info", carried<T>(&CatalogRecord::peer_info))
      .defaulted("gpu_host", carried<T>(&CatalogRecord::gpu_host))
      .required("accepting_jobs", carried<T>(&CatalogRecord::accepting_jobs))
      .defaulted("listen_addrs", carried<T>(&CatalogRecord::listen_addrs))
      .omit_empty()
      .defaulted("tee_capable", carried<T>(&CatalogRecord::tee_capable))
      .defaulted("gpu_model", carried<T>(&CatalogRecord::gpu_model))
      .defaulted("attestation_expiry", carried<T>(&CatalogRecord::attestation_expiry))
      .defaulted("trust_level", carried<T>(&CatalogRecord::trust_level))
      .defaulted("provider_static_pk", carried<T>(&CatalogRecord::provider_static_pk));
}

}  // namespace zurera::detail
