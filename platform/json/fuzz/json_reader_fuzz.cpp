// Fuzzes the JSON reader: any input either reads or fails with an error text,
// never crashes; what reads is written, and that text reads back and writes the
// same again. The checked and skipped form agrees with the full read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/json.hpp"

namespace json = zurera::platform::json;

namespace fuzz {

enum class Scope { cluster, swarm, both };
const json::Words<Scope>& json_words(json::For<Scope>) {
  static const json::Words<Scope> words{
      {Scope::cluster, "cluster"}, {Scope::swarm, "swarm"}, {Scope::both, "both"}};
  return words;
}

struct Inner {
  double lat = 0;
  std::optional<std::string> city;
};
const json::Record<Inner>& json_record(json::For<Inner>) {
  static const auto record =
      json::Record<Inner>("Inner").required("lat", &Inner::lat).optional("city", &Inner::city);
  return record;
}

struct Everything {
  std::string id;
  std::optional<std::uint8_t> small;
  std::int64_t balance = 0;
  std::vector<std::string> list;
  std::optional<json::Uuid> uuid;
  std::optional<json::Timestamp> when;
  Scope scope = Scope::cluster;
  std::optional<Inner> inner;
  json::Clearable<std::uint64_t> limit;
  nlohmann::json body;
  std::optional<std::string> legacy;
};
const json::Record<Everything>& json_record(json::For<Everything>) {
  static const auto record = json::Record<Everything>("Everything")
                                 .required("id", &Everything::id)
                                 .alias("key")
                                 .optional("small", &Everything::small)
                                 .defaulted("balance", &Everything::balance)
                                 .defaulted("list", &Everything::list)
                                 .omit_empty()
                                 .defaulted("uuid", &Everything::uuid)
                                 .defaulted("when", &Everything::when)
                                 .defaulted("scope", &Everything::scope)
                                 .defaulted("inner", &Everything::inner)
                                 .defaulted("limit", &Everything::limit)
                                 .defaulted("body", &Everything::body)
                                 .defaulted("legacy", &Everything::legacy)
                                 .read_only();
  return record;
}

struct Empty {};
const json::Record<Empty>& json_record(json::For<Empty>) {
  static const json::Record<Empty> record("Empty");
  return record;
}

using Message = std::variant<Everything, Inner, Empty>;
const json::Family<Message>& json_family(json::For<Message>) {
  static const auto family = json::Family<Message>("Message")
                                 .variant<Everything>("everything", "Everything")
                                 .variant<Inner>("inner", "Inner")
                                 .variant<Empty>("empty", "Empty");
  return family;
}

// Reads `text` as T; when it reads, the written text must read again and be written the same.
template <class T>
void check_stable(std::string_view text) {
  const auto first = json::read<T>(text);
  if (!first) {
    if (first.error().empty()) std::abort();
    return;
  }
  const std::string written = json::write(*first);
  const auto second = json::read<T>(written);
  if (!second) std::abort();
  if (json::write(*second) != written) std::abort();
  if (!json::read<T>(json::write(*first, json::Layout::indented))) std::abort();
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::check_stable<nlohmann::json>(text);
  fuzz::check_stable<fuzz::Everything>(text);
  fuzz::check_stable<fuzz::Message>(text);
  fuzz::check_stable<std::vector<fuzz::Inner>>(text);

  // Checking and skipping accepts exactly what a full read accepts.
  json::Reader reader(text);
  const bool skipped = reader.skip_value() && reader.finish();
  if (skipped != json::read<nlohmann::json>(text).has_value()) std::abort();
  // A held reader (no positions) must not crash on unchecked text either.
  json::Reader held(text, json::Mode::held);
  fuzz::Message message;
  (void)json::Codec<fuzz::Message>::read(held, message);
  return 0;
}
