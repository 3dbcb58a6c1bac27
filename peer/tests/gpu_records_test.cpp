// The GPU records' JSON form: exact writing, strict reading, the unavailable form.
#include <gtest/gtest.h>

#include "gpu/gpu_records.hpp"
#include "platform/json/json.hpp"

namespace zurera {
namespace {

namespace json = platform::json;

// Returns the message of a read that must fail. EXPECT_FALSE doesn't stop the test, so an
// unexpected success returns empty text here instead of asking a good result for its error.
template <typename T>
std::string read_error(std::string_view text) {
  auto r = json::read_detailed<T>(text);
  EXPECT_FALSE(r) << text;
  return r ? std::string() : r.error().message;
}

// Fills all 14 members, so a member lost in writing or reading shows up in the comparison. Several
// values sit on an edge: the quotes in the name need escaping, and the two largest integers must
// pass through without rounding.
GpuDeviceInfo full_device() {
  GpuDeviceInfo d;
  d.index = 1;
  d.name = "NVIDIA \"T4\"";
  d.producer = "NVIDIA";
  d.architecture = "Turing";
  d.driver_version = "535.1";
  d.pci_bus_id = "0000:05:00.0";
  // Above 100 on purpose: the JSON form limits a percentage only by its type, so up to 255 is
  // accepted.
  d.utilization_pct = 250;
  d.memory_utilization_pct = 7;
  d.memory_used_mb = 15;
  // 2^64 - 1, the largest u64. A detour through a double would round it to 2^64.
  d.memory_total_mb = 18446744073709551615u;
  d.temperature_c = 45;
  d.power_draw_w = 4294967295u;
  d.power_limit_w = 70;
  // A known zero must be written as 0, not left out like an unknown value.
  d.fan_speed_pct = 0;
  return d;
}

TEST(GpuRecordsJson, UnavailableFormIsSevenMembers) {
  const auto before = gpu_unix_now();
  const auto status = unavailable_gpu_status();
  // The time is taken inside the call, so it is checked against readings from before and after. A
  // missing time counts as 0 and fails this lower bound instead of being dereferenced.
  EXPECT_GE(status.sampled_at_unix.value_or(0), before);
  EXPECT_LE(status.sampled_at_unix.value_or(0), gpu_unix_now());
  auto text = json::write(status);
  // Optional members without a value are left out, not written as null. The time differs on each
  // run, so it is spliced in from the record itself.
  EXPECT_EQ(text, R"({"available":false,"utilization_pct":0,"memory_used_mb":0,"memory_total_mb":0,"memory_free_mb":0,)"
                  R"("source":"unavailable","sampled_at_unix":)" +
                      std::to_string(*status.sampled_at_unix) + "}");
}

TEST(GpuRecordsJson, DeviceWritesOnlyWhatIsKnownInDeclarationOrder) {
  GpuDeviceInfo minimal;
  minimal.name = "";
  // These five members are written even when zero or empty; the other nine appear only when they
  // hold a value.
  EXPECT_EQ(json::write(minimal),
            R"({"index":0,"name":"","utilization_pct":0,"memory_used_mb":0,"memory_total_mb":0})");
  EXPECT_EQ(json::write(full_device()),
            R"({"index":1,"name":"NVIDIA \"T4\"","producer":"NVIDIA","architecture":"Turing",)"
            R"("driver_version":"535.1","pci_bus_id":"0000:05:00.0","utilization_pct":250,)"
            R"("memory_utilization_pct":7,"memory_used_mb":15,"memory_total_mb":18446744073709551615,)"
            R"("temperature_c":45,"power_draw_w":4294967295,"power_limit_w":70,"fan_speed_pct":0})");
  // Members in any order read back to the same record.
  auto back = json::read<GpuDeviceInfo>(
      R"({"fan_speed_pct":0,"power_limit_w":70,"power_draw_w":4294967295,"temperature_c":45,)"
      R"("memory_total_mb":18446744073709551615,"memory_used_mb":15,"memory_utilization_pct":7,)"
      R"("utilization_pct":250,"pci_bus_id":"0000:05:00.0","driver_version":"535.1","architecture":"Turing",)"
      R"("producer":"NVIDIA","name":"NVIDIA \"T4\"","index":1,"vendor_extension":{"list":[1,2]}})");
  ASSERT_TRUE(back) << back.error();
  // The text above also carries "vendor_extension", a name the record doesn't have. It is skipped
  // together with its nested list, so extra members don't break reading.
  EXPECT_EQ(*back, full_device());
}

TEST(GpuRecordsJson, HostDevicesAbsentEmptyOrListed) {
  GpuHostStatus host;
  host.available = true;
  // An optional string that is set but empty is still written, unlike one that is unset.
  host.producer = "";
  EXPECT_EQ(json::write(host),
            R"({"available":true,"utilization_pct":0,"memory_used_mb":0,"memory_total_mb":0,"memory_free_mb":0,)"
            R"("producer":""})");
  // Gives the optional list a value without adding a device. That state is written as [], while an
  // unset list is left out, so "no devices" and "devices unknown" stay apart.
  host.devices.emplace();
  EXPECT_TRUE(json::write(host).ends_with(R"("producer":"","devices":[]})"));
  host.devices->push_back(full_device());
  // A sample time of 0 has to come back as a present 0, not as a missing time.
  host.sampled_at_unix = 0;
  auto back = json::read<GpuHostStatus>(json::write(host));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, host);

  // The five members a host record can't do without, kept without braces so that each case below
  // can append its own members.
  const std::string required = R"("available":true,"utilization_pct":1,"memory_used_mb":2,"memory_total_mb":3,"memory_free_mb":1)";
  EXPECT_EQ(json::read<GpuHostStatus>("{" + required + "}")->devices, std::nullopt);
  // For an optional member, null reads the same as leaving it out.
  EXPECT_EQ(json::read<GpuHostStatus>("{" + required + R"(,"devices":null,"name":null})")->devices, std::nullopt);
  EXPECT_EQ(json::read<GpuHostStatus>("{" + required + R"(,"devices":[]})")->devices,
            std::vector<GpuDeviceInfo>{});
  // Member names are matched by exact case: "Available" counts as an unknown name and is skipped,
  // so it is no duplicate and doesn't overwrite the true read before.
  EXPECT_EQ(json::read<GpuHostStatus>("{" + required + R"(,"Available":false})")->available, true);
  // The array form: five values, the rest may be null or left off.
  auto array = json::read<GpuHostStatus>(R"([true,1,2,3,1])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->memory_free_mb, 1u);
  // Values go by position in declaration order: 10 is utilization_pct, 100 and 200 are the memory
  // figures, and the nulls fill optional places. The last four members are left off.
  EXPECT_TRUE(json::read<GpuDeviceInfo>(R"([0,"n",null,null,null,null,10,null,100,200])"));
}

TEST(GpuRecordsJson, StrictReadingErrors) {
  // A bad value or a duplicate is reported where it is met, before absent members are looked for.
  // So {"available":1} complains about the type although four required members are missing too.
  // Missing members are named in declaration order, and a repeated name is refused even if its
  // first value was null.
  const std::pair<std::string, std::string> host_cases[] = {
      {"{}", "missing field `available`"},
      {R"({"available":true,"utilization_pct":1,"memory_used_mb":2,"memory_total_mb":3})",
       "missing field `memory_free_mb`"},
      {R"({"available":true,"memory_used_mb":2,"memory_total_mb":3})", "missing field `utilization_pct`"},
      {R"({"available":true,"name":null,"name":"x"})", "duplicate field `name`"},
      {R"({"available":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"available":true,"utilization_pct":256})", "invalid value: integer `256`, expected u8"},
      {R"({"available":true,"utilization_pct":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"available":true,"utilization_pct":"50"})", "invalid type: string \"50\", expected u8"},
      {R"({"available":true,"power_draw_w":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"available":true,"devices":{}})", "invalid type: map, expected a sequence"},
      {"[true,1,2,3]", "invalid length 4, expected struct GpuHostStatus with 17 elements"},
      {"[]", "invalid length 0, expected struct GpuHostStatus with 17 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct GpuHostStatus"},
  };
  for (const auto& [text, message] : host_cases) EXPECT_EQ(read_error<GpuHostStatus>(text), message) << text;
  // A number written with a fraction is refused even when it is whole. Only the start of the
  // message is compared, as the rest spells out the number.
  EXPECT_TRUE(read_error<GpuHostStatus>(R"({"available":true,"utilization_pct":50.0})")
                  .starts_with("invalid type: floating point"));
  // This is 2^64, one above the largest u64. It fits no integer type and is taken as floating
  // point, so the error speaks of a wrong type, whereas 4294967296 for a u32 above is an integer
  // out of range.
  EXPECT_TRUE(read_error<GpuHostStatus>(R"({"available":true,"memory_total_mb":18446744073709551616})")
                  .starts_with("invalid type: floating point"));

  // The length in the array case is the position of the first required value that is missing, not
  // the number given. In [0,"n"] the places 2 to 5 are optional and may be absent, so the error
  // comes at place 6, utilization_pct.
  const std::pair<std::string, std::string> device_cases[] = {
      {"{}", "missing field `index`"},
      {R"({"index":0})", "missing field `name`"},
      {R"({"index":0,"name":"n"})", "missing field `utilization_pct`"},
      {R"({"index":0,"index":1})", "duplicate field `index`"},
      {R"({"producer":null,"producer":null})", "duplicate field `producer`"},
      {R"({"temperature_c":300})", "invalid value: integer `300`, expected u8"},
      {R"({"temperature_c":-3})", "invalid value: integer `-3`, expected u8"},
      {R"({"index":"0"})", "invalid type: string \"0\", expected u8"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"([0,"n"])", "invalid length 6, expected struct GpuDeviceInfo with 14 elements"},
      {"5", "invalid type: integer `5`, expected struct GpuDeviceInfo"},
  };
  for (const auto& [text, message] : device_cases) EXPECT_EQ(read_error<GpuDeviceInfo>(text), message) << text;
  EXPECT_TRUE(read_error<GpuDeviceInfo>(R"({"index":2.0})").starts_with("invalid type: floating point"));

  // One bad device voids the whole host record.
  const auto bad_list = R"({"available":true,"utilization_pct":1,"memory_used_mb":2,"memory_total_mb":3,)"
                        R"("memory_free_mb":1,"devices":[{"index":0,"name":"a","utilization_pct":1,)"
                        R"("memory_used_mb":1,"memory_total_mb":1},{"index":1,"name":"b","utilization_pct":1,)"
                        R"("memory_used_mb":1,"memory_total_mb":1,"fan_speed_pct":101.5}]})";
  // The first device and the required members of the second are fine; the only fault is
  // fan_speed_pct 101.5. Optional members are thus checked as strictly as required ones, and no
  // partial list is returned.
  EXPECT_TRUE(read_error<GpuHostStatus>(bad_list).starts_with("invalid type: floating point"));
}

}  // namespace
}  // namespace zurera
