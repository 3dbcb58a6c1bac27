#pragma once
// The JSON record layer in one include. Declare a type's JSON form once, next to
// the type; reading and writing (with serde_json's error texts) follow from it.
//
//   struct ClusterMembership {
//     std::string cluster_id;
//     std::optional<std::string> name;        // absent or null: none; left out when none
//     std::vector<std::string> bootnodes;     // absent: empty
//     bool accepting_jobs = true;             // absent: true (defaults are the initialisers)
//   };
//   const json::Record<ClusterMembership>& json_record(json::For<ClusterMembership>) {
//     static const auto record = json::Record<ClusterMembership>("ClusterMembership")
//         .required("cluster_id", &ClusterMembership::cluster_id).alias("room_id")
//         .optional("name", &ClusterMembership::name)
//         .defaulted("bootnodes", &ClusterMembership::bootnodes).omit_empty()
//         .defaulted("accepting_jobs", &ClusterMembership::accepting_jobs);
//     return record;
//   }
//
//   Result<ClusterMembership> m = json::read<ClusterMembership>(text);
//   // {"cluster_id":"c","room_id":"d"} gives "duplicate field `cluster_id` at line 1 column 27"
//   std::string out = json::write(*m);     // {"cluster_id":"c","accepting_jobs":true}
//
// Field kinds: std::string, bool, integers (u8..u64, i8..i64), double, Uuid,
// Timestamp, std::vector<T>, std::optional<T>, Clearable<T>, nlohmann::json (a
// free value), records, word enums (words.hpp) and tagged families (family.hpp).
// The array form of a record lists the fields in declaration order; it may end
// before `defaulted` fields only.
#include <expected>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/family.hpp"
#include "platform/json/record.hpp"
#include "platform/json/words.hpp"

namespace zurera::platform::json {

// Reads one whole value (white space around it allowed) with the error's
// kind, position and key path.
template <Coded T>
std::expected<T, ReadError> read_detailed(std::string_view text) {
  Reader reader(text);
  T value{};
  if (Codec<T>::read(reader, value) && reader.finish()) return value;
  return std::unexpected(reader.take_error());
}

// Reads one whole value; the error is the reader's text, e.g.
// "missing field `peer_id` at line 1 column 2".
template <Coded T>
Result<T> read(std::string_view text) {
  auto result = read_detailed<T>(text);
  if (!result) return fail(result.error().text());
  return std::move(*result);
}

// Appends the value's JSON text to `out`.
template <Coded T>
void write(std::string& out, const T& value, Layout layout = Layout::compact) {
  Writer writer(out, layout);
  Codec<T>::write(writer, value);
}

template <Coded T>
std::string write(const T& value, Layout layout = Layout::compact) {
  std::string out;
  write(out, value, layout);
  return out;
}

}  // namespace zurera::platform::json
