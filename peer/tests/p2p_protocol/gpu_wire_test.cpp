// The GPU host and device records as every message family carries them (read here
// through the lobby's "updatemodels", whose gpu_host holds the full record).
#include "p2p_protocol/gpu_wire.hpp"

#include <gtest/gtest.h>

#include <string>

#include "p2p_protocol/protocol_message.hpp"
#include "peer/tests/support/message_cases.hpp"

namespace zurera {
namespace {

using test::MessageCase;

// The host text is pasted in unchanged, so it can be any JSON value: an object, an array, a bare
// number or a string.
std::string with_host(std::string_view host) {
  return R"({"type":"updatemodels","models":[],"gpu_host":)" + std::string(host) + "}";
}

// Holds the five required members and leaves the brace open on purpose; host() adds further
// members and closes it.
constexpr std::string_view kRequired =
    R"({"available":true,"utilization_pct":5,"memory_used_mb":1,"memory_total_mb":2,"memory_free_mb":1)";

// Extra members must bring their own leading comma, since they follow directly after the required
// ones.
std::string host(std::string_view more) {
  return std::string(kRequired) + std::string(more) + "}";
}

// Puts a single device into an otherwise minimal host. The members come without a leading comma,
// and an empty text makes the device {}.
std::string device(std::string_view members) {
  return host(R"(,"devices":[{)" + std::string(members) + "}]");
}

// The five required device members, without braces so that tests can add to them.
constexpr std::string_view kDeviceRequired =
    R"("index":0,"name":"g","utilization_pct":10,"memory_used_mb":100,"memory_total_mb":200)";

// Takes pairs of host text and expectation and wraps both in the outer message. Errors need no
// wrapping, because their text does not mention the surrounding message.
void check(const std::vector<std::pair<std::string, std::string>>& host_cases) {
  // Both vectors are filled before the first case is built, because a later push_back could move
  // the strings and invalidate views into them.
  std::vector<std::string> inputs, expects;
  for (const auto& [in, expect] : host_cases) {
    inputs.push_back(with_host(in));
    // A bare "=" means "same as the input" and must stay bare. With a text behind it, that text is
    // a host and needs the same wrapping as the input.
    expects.push_back(expect.starts_with("=") && expect.size() > 1 ? "=" + with_host(expect.substr(1))
                                                                   : expect);
  }
  std::vector<MessageCase> cases;
  for (std::size_t i = 0; i < inputs.size(); ++i) cases.push_back({inputs[i], expects[i]});
  test::check_message_cases(
      cases, [](std::string_view t) { return protocol_message_from_json(t); },
      [](const ProtocolMessage& m) { return protocol_message_to_json(m); });
}

// The member names are case sensitive: "Available" is just an unknown member that is ignored, so
// the real "available" is then reported as missing. Missing members are reported in declaration
// order, starting with the first one absent. A known member given twice is an error even if one
// value is null, while an unknown one may repeat.
TEST(GpuHostStatusWire, ReadingAndWriting) {
  // Values at the edges of their types: 255 for the index, 4294967295 for the power draw and
  // 18446744073709551615 for the memory. A utilization of 250 shows that percentages are not
  // capped at 100, and the zeros and the empty name must be written, not treated as unset.
  const std::string full_device =
      std::string(R"("index":255,"name":"","producer":"AMD","architecture":"gfx1100",)") +
      R"("driver_version":"6.7","pci_bus_id":"0000:03:00.0","utilization_pct":250,)" +
      R"("memory_utilization_pct":0,"memory_used_mb":0,"memory_total_mb":18446744073709551615,)" +
      R"("temperature_c":0,"power_draw_w":4294967295,"power_limit_w":0,"fan_speed_pct":100)";
  // Integers must be written as integers: 50.0, 5e1 and even -0 count as floating point, as does
  // 18446744073709551616, one past the 64-bit maximum. In array form five values make a host, and
  // the sixteenth is sampled_at_unix. The device [0,"g"] reports length 6, not 2, because the four
  // optional values at 2 to 5 are passed over and the required utilization_pct at 6 is missing. In
  // the last row one bad value in the second of three devices fails the whole message.
  check({
      {host(""), "="},
      {host(R"(,"name":"","devices":[])"), "="},
      {host(R"(,"sampled_at_unix":0)"), "="},
      {host(R"(,"name":null,"producer":null,"devices":null,"other":{"a":[1]},"Available":false)"),
       "=" + host("")},
      {R"({"memory_free_mb":1,"memory_total_mb":2,"memory_used_mb":1,"utilization_pct":5,"available":true})",
       "=" + host("")},
      {R"({"Available":true,"utilization_pct":5,"memory_used_mb":1,"memory_total_mb":2,"memory_free_mb":1})",
       "!missing field `available`"},
      {"{}", "!missing field `available`"},
      {R"({"available":true,"utilization_pct":5,"memory_used_mb":1,"memory_total_mb":2})",
       "!missing field `memory_free_mb`"},
      {R"({"available":true,"memory_used_mb":1,"memory_total_mb":2})", "!missing field `utilization_pct`"},
      {host(R"(,"name":null,"name":"x")"), "!duplicate field `name`"},
      {R"({"available":true,"utilization_pct":255,"memory_used_mb":1,"memory_total_mb":2,"memory_free_mb":1})",
       "="},
      {R"({"available":true,"utilization_pct":256,"memory_used_mb":1,"memory_total_mb":2,"memory_free_mb":1})",
       "!invalid value: integer `256`, expected u8"},
      {R"({"available":true,"utilization_pct":-1,"memory_used_mb":1,"memory_total_mb":2,"memory_free_mb":1})",
       "!invalid value: integer `-1`, expected u8"},
      {R"({"available":true,"utilization_pct":50.0,"memory_used_mb":1,"memory_total_mb":2,"memory_free_mb":1})",
       "!invalid type: floating point `*`, expected u8"},
      {R"({"available":true,"utilization_pct":5e1,"memory_used_mb":1,"memory_total_mb":2,"memory_free_mb":1})",
       "!invalid type: floating point `*`, expected u8"},
      {R"({"available":true,"utilization_pct":"50","memory_used_mb":1,"memory_total_mb":2,"memory_free_mb":1})",
       "!invalid type: string \"50\", expected u8"},
      {R"({"available":true,"utilization_pct":null,"memory_used_mb":1,"memory_total_mb":2,"memory_free_mb":1})",
       "!invalid type: null, expected u8"},
      {host(R"(,"power_draw_w":4294967295)"), "="},
      {host(R"(,"power_draw_w":4294967296)"), "!invalid value: integer `4294967296`, expected u32"},
      {R"({"available":true,"utilization_pct":5,"memory_used_mb":1,"memory_total_mb":18446744073709551615,"memory_free_mb":1})",
       "="},
      {R"({"available":true,"utilization_pct":5,"memory_used_mb":1,"memory_total_mb":18446744073709551616,"memory_free_mb":1})",
       "!invalid type: floating point `*`, expected u64"},
      {R"({"available":true,"utilization_pct":5,"memory_used_mb":-0,"memory_total_mb":1,"memory_free_mb":1})",
       "!invalid type: floating point `*`, expected u64"},
      {R"({"available":1,"utilization_pct":5,"memory_used_mb":1,"memory_total_mb":2,"memory_free_mb":1})",
       "!invalid type: integer `1`, expected a boolean"},
      {R"({"available":"true","utilization_pct":5,"memory_used_mb":1,"memory_total_mb":2,"memory_free_mb":1})",
       "!invalid type: string \"true\", expected a boolean"},
      {host(R"(,"name":5)"), "!invalid type: integer `5`, expected a string"},
      {host(R"(,"devices":{})"), "!invalid type: map, expected a sequence"},
      {"[true,5,1,2,1]", "=" + host("")},
      {"[true,5,1,2,1,null,null,null,null,null,null,null,null,null,null,7]",
       "=" + host(R"(,"sampled_at_unix":7)")},
      {"[true,5,1,2]", "!invalid length 4, expected struct GpuHostStatus with 17 elements"},
      {"[]", "!invalid length 0, expected struct GpuHostStatus with 17 elements"},
      {"[true,5,1,2,1,null,null,null,null,null,null,null,null,null,null,null,null,null]",
       "!invalid length 18, expected 17 elements in sequence"},
      {R"("gpu")", "!invalid type: string \"gpu\", expected struct GpuHostStatus"},
      {"7", "!invalid type: integer `7`, expected struct GpuHostStatus"},
      // Devices.
      {device(kDeviceRequired), "="},
      {device(full_device), "="},
      {device(R"("memory_total_mb":200,"memory_used_mb":100,"utilization_pct":10,"name":"g","index":0)"),
       "=" + device(kDeviceRequired)},
      {device(std::string(kDeviceRequired) + R"(,"producer":null,"x":{"l":[1]},"x":2)"),
       "=" + device(kDeviceRequired)},
      {device(""), "!missing field `index`"},
      {device(R"("index":0)"), "!missing field `name`"},
      {device(R"("index":0,"name":"g")"), "!missing field `utilization_pct`"},
      {device(R"("index":0,"index":0)"), "!duplicate field `index`"},
      {device(R"("producer":null,"producer":null)"), "!duplicate field `producer`"},
      {device(R"("index":256)"), "!invalid value: integer `256`, expected u8"},
      {device(R"("index":-1)"), "!invalid value: integer `-1`, expected u8"},
      {device(std::string(kDeviceRequired) + R"(,"temperature_c":-3)"),
       "!invalid value: integer `-3`, expected u8"},
      {device(std::string(kDeviceRequired) + R"(,"power_draw_w":4294967296)"),
       "!invalid value: integer `4294967296`, expected u32"},
      {device(R"("index":0,"name":"g","utilization_pct":10,"memory_used_mb":1.5)"),
       "!invalid type: floating point `1.5`, expected u64"},
      {device(R"("index":0,"name":"g","utilization_pct":10,"memory_used_mb":2.0)"),
       "!invalid type: floating point `*`, expected u64"},
      {device(R"("index":"0")"), "!invalid type: string \"0\", expected u8"},
      {device(R"("index":0,"name":null)"), "!invalid type: null, expected a string"},
      {device(R"("index":null)"), "!invalid type: null, expected u8"},
      {host(R"(,"devices":[[0,"g",null,null,null,null,10,null,100,200]])"), "=" + device(kDeviceRequired)},
      {host(R"(,"devices":[[0,"g"]])"), "!invalid length 6, expected struct GpuDeviceInfo with 14 elements"},
      {host(R"(,"devices":[[]])"), "!invalid length 0, expected struct GpuDeviceInfo with 14 elements"},
      {host(R"(,"devices":[[0,"g",null,null,null,null,10,null,100]])"),
       "!invalid length 9, expected struct GpuDeviceInfo with 14 elements"},
      {host(R"(,"devices":[[0,"g",null,null,null,null,10,null,100,200,null,null,null,null,null]])"),
       "!invalid length 15, expected 14 elements in sequence"},
      {host(R"(,"devices":["g"])"), "!invalid type: string \"g\", expected struct GpuDeviceInfo"},
      {host(R"(,"devices":[null])"), "!invalid type: null, expected struct GpuDeviceInfo"},
      {host(R"(,"devices":[true])"), "!invalid type: boolean `true`, expected struct GpuDeviceInfo"},
      {host(R"(,"devices":[{)" + std::string(kDeviceRequired) + R"(},{)" + std::string(kDeviceRequired) +
            R"(,"fan_speed_pct":101.5},{)" + std::string(kDeviceRequired) + "}]"),
       "!invalid type: floating point `101.5`, expected u8"},
  });
}

// Starts from a host with all 17 members set, so that anything the catalog form fails to drop
// would show up in the text.
TEST(GpuHostStatusWire, CatalogFormKeepsTheSixSummaryMembers) {
  auto full = protocol_message_from_json(with_host(host(
      R"(,"name":"RTX","producer":"NVIDIA","architecture":"Ada","driver_version":"550","cuda_version":"12.4","device_count":1,)"
      R"("temperature_c":40,"memory_utilization_pct":2,"power_draw_w":30,"source":"nvidia-smi","sampled_at_unix":5,"devices":[])")));
  ASSERT_TRUE(full.has_value()) << full.error();
  // A reference into the parsed message, which therefore has to outlive its use here.
  const auto& status = std::get<ProtocolMessage::UpdateModels>(full->value).gpu_host;
  ASSERT_TRUE(status.has_value());
  const auto catalog = clone_catalog_gpu_host(status);
  ASSERT_TRUE(catalog.has_value());
  std::string text;
  serialize_gpu_host_status(*catalog, text);
  // The five required members and the name are left; even the empty device list, which is normally
  // written, is gone.
  EXPECT_EQ(text, host(R"(,"name":"RTX")"));
  // No host in means no host out, not a host filled with default values.
  EXPECT_FALSE(clone_catalog_gpu_host(std::nullopt).has_value());
}

}  // namespace
}  // namespace zurera
