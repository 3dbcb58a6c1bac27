// Fuzzes the network catalog with advertised lists of any shape: the input is
// read as {"clusters": {id: [entries]}, "swarms": {id: [entries]}} where it can
// be, and the merge, the proxy views and the chat list must hold their rules.
// The first line of the input also goes through the schedule time parser.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "network/network_catalog.hpp"
#include "network/schedule_window.hpp"
#include "peer/fuzz/fuzz_check.hpp"

namespace {

using zurera::Json;

zurera::ModelLists lists_of(const Json& value) {
  zurera::ModelLists lists;
  if (!value.is_object()) return lists;
  for (const auto& [id, list] : value.items()) {
    if (list.is_array()) lists[id] = std::make_shared<const zurera::ModelList>(list.begin(), list.end());
  }
  return lists;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string_view line = text.substr(0, text.find('\n'));
  if (auto minute = zurera::parse_schedule_time(line)) {
    check(*minute < 1440);
    check(zurera::parse_schedule_time(zurera::format_schedule_time(*minute)) == minute);
  }

  Json input = Json::parse(text, nullptr, false);
  if (input.is_discarded() || !input.is_object()) return 0;
  auto clusters = lists_of(input.value("clusters", Json()));
  auto swarms = lists_of(input.value("swarms", Json()));
  auto catalog = zurera::collect_network_catalog(clusters, swarms);

  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const Json& entry = catalog[i];
    check(entry["name"].is_string());
    if (i > 0) check(catalog[i - 1]["name"].get<std::string>() < entry["name"].get<std::string>());
    check(entry["_peers"].is_array());
    check(entry["_peer_count"] == entry["_peers"].size());
    check(entry["_loaded_count"].get<std::size_t>() <= entry["_peers"].size());
    check(entry["_peers"].empty() == entry["_peer"].is_null());
    check(zurera::model_entry_detail_score(entry) <= 22);

    Json tags = zurera::network_model_tags_entry(entry);
    check(tags["name"] == entry["name"] && tags["details"]["format"] == "remote");
    Json show = zurera::network_model_show(entry);
    check(!show.is_null());
  }
  auto chat = zurera::build_chat_model_list(catalog, catalog, {});
  for (std::size_t i = 1; i < chat.size(); ++i) check(chat[i - 1].name < chat[i].name);
  return 0;
}
