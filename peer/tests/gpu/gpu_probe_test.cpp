// The vendor probes against fake tools with recorded outputs: golden host records
// per vendor, malformed and non-UTF-8 output, failing and hanging tools, and the
// vendor run that joins them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "gpu/amd.hpp"
#include "gpu/intel.hpp"
#include "gpu/nvidia.hpp"
#include "gpu/vendor_probe.hpp"
#include "peer/tests/fakes/fake_gpu_tools.hpp"

namespace zurera {
namespace {

using namespace std::chrono_literals;
using fakes::FakeGpuTools;

// Lets a device be written inside an expression. Fields that fill leaves alone keep their
// defaults, so comparing whole records also checks that the probe left them alone.
GpuDeviceInfo dev(const std::function<void(GpuDeviceInfo&)>& fill) {
  GpuDeviceInfo d;
  fill(d);
  return d;
}

// Builds the expected host record. The count is taken before the vector is moved, since the
// moved-from vector can no longer be relied on for its size. Host totals are written out by hand
// in each test and not derived from the devices, so they check the probe's own arithmetic.
GpuHostStatus host(const std::function<void(GpuHostStatus&)>& fill, std::vector<GpuDeviceInfo> devices) {
  GpuHostStatus h;
  h.available = true;
  fill(h);
  h.device_count = static_cast<std::uint8_t>(devices.size());
  h.devices = std::move(devices);
  return h;
}

// The probe's record with its time stamp checked and cleared for comparison.
GpuHostStatus stamped(std::optional<GpuHostStatus> record) {
  EXPECT_TRUE(record.has_value());
  // The check above does not stop the test, so an empty record is turned into a default one here,
  // which then fails the caller's comparison without being dereferenced.
  if (!record) return {};
  // A missing stamp reads as 0 and fails as well.
  EXPECT_GT(record->sampled_at_unix.value_or(0), 1'700'000'000u);
  record->sampled_at_unix.reset();
  return *record;
}

// The UTF-8 form of U+FFFD, the character that replaces bytes which are not valid UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(GpuNvidiaProbe, ThreeCardsWithDecimalsHopperAndAQuadro) {
  FakeGpuTools fake({"nvidia"}, {"nvidia-smi"});
  const auto expected = host(
      [](GpuHostStatus& h) {
        // (37 + 100 + 5) / 3 is 47.3, cut to 47. The cap on the second card is applied before
        // averaging.
        h.utilization_pct = 47;
        h.memory_used_mb = 85196;
        h.memory_total_mb = 110219;
        h.memory_free_mb = 25023;
        h.name = "NVIDIA GeForce RTX 4090, NVIDIA H100 PCIe, Quadro M2000";
        h.producer = "NVIDIA";
        // Taken from the first card, although the three differ.
        h.architecture = "Ada Lovelace";
        h.driver_version = "550.54.14";
        h.cuda_version = "12.4";
        // Only cards that report a temperature are averaged: (64 + 71) / 2 is 67.5, cut to 67.
        h.temperature_c = 67;
        // Worked out from the sums and not averaged over the cards: 85196 / 110219 is 77.3%.
        h.memory_utilization_pct = 77;
        // The sum of the rounded draws 35 and 250; the third card reports none.
        h.power_draw_w = 285;
        h.source = "nvidia-smi";
      },
      {dev([](GpuDeviceInfo& d) {
         d.index = 0;
         d.name = "NVIDIA GeForce RTX 4090";
         d.producer = "NVIDIA";
         d.architecture = "Ada Lovelace";
         d.driver_version = "550.54.14";
         d.pci_bus_id = "00000000:01:00.0";
         d.utilization_pct = 37;
         d.memory_utilization_pct = 12;
         d.memory_used_mb = 4096;
         d.memory_total_mb = 24564;
         d.temperature_c = 64;
         d.power_draw_w = 35;    // "35.27"
         d.power_limit_w = 450;  // "450.00"
         d.fan_speed_pct = 30;
       }),
       dev([](GpuDeviceInfo& d) {
         // This card has no memory percentage even though used and total are known, because the
         // NVIDIA probe takes that figure from the tool and does not compute it.
         d.index = 1;
         d.name = "NVIDIA H100 PCIe";
         d.producer = "NVIDIA";
         d.architecture = "Hopper";  // compute capability 9.0
         d.driver_version = "550.54.14";
         d.pci_bus_id = "00000000:02:00.0";
         d.utilization_pct = 100;  // "150" capped
         d.memory_used_mb = 81000;
         d.memory_total_mb = 81559;
         d.temperature_c = 71;
         d.power_draw_w = 250;
         d.power_limit_w = 350;
       }),
       dev([](GpuDeviceInfo& d) {
         // No producer is set for this card, yet the host still says NVIDIA, so a missing producer
         // does not make the host Mixed.
         d.index = 2;
         d.name = "Quadro M2000";  // no vendor word, and not an Apple chip
         d.architecture = "SM 5.2";
         d.driver_version = "550.54.14";
         d.pci_bus_id = "00000000:03:00.0";
         d.utilization_pct = 5;
         d.memory_utilization_pct = 1;
         d.memory_used_mb = 100;
         d.memory_total_mb = 4096;
         // Power is rounded to the nearest watt with halves going up, whereas the averages above
         // are cut.
         d.power_limit_w = 76;  // "75.5"
         d.fan_speed_pct = 40;
       })});
  EXPECT_EQ(stamped(probe_nvidia_smi(fake.tool("nvidia-smi"))), expected);
  // The status command supplies the CUDA version and runs only after the query has been read.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"nvidia-smi query", "nvidia-smi status"}));
}

TEST(GpuNvidiaProbe, MalformedRowsCrLfAndNonUtf8) {
  FakeGpuTools fake({"nvidia_malformed"}, {"nvidia-smi"});
  const auto expected = host(
      [](GpuHostStatus& h) {
        // A card without a readable load still counts in the average: (0 + 0 + 20) / 3 is 6.7, cut
        // to 6. Temperature differs, since there the first card is left out: (45 + 46) / 2 gives
        // 45.
        h.utilization_pct = 6;
        h.memory_used_mb = 30;
        h.memory_total_mb = 43002;
        h.memory_free_mb = 42972;
        h.name = "NVIDIA RTX A2000 " + kReplacement + kReplacement + ", NVIDIA T4, NVIDIA T4";
        h.producer = "NVIDIA";
        // The first card has no architecture or driver version, so the host takes both from the
        // next card that has them.
        h.architecture = "Turing";
        h.driver_version = "535.1";
        h.temperature_c = 45;
        // 30 of 43002 MB is under one percent and is cut to 0.
        h.memory_utilization_pct = 0;
        h.power_draw_w = 141;
        h.source = "nvidia-smi";  // the failing status command leaves no CUDA version
      },
      {dev([](GpuDeviceInfo& d) {
         d.index = 0;  // "[N/A]": rows accepted before
         d.name = "NVIDIA RTX A2000 " + kReplacement + kReplacement;
         d.producer = "NVIDIA";
         d.memory_total_mb = 12282;
         d.power_limit_w = 70;  // "70.49"; temperature 300 and power "abc" are absent
       }),
       dev([](GpuDeviceInfo& d) {
         d.index = 1;  // the 4-piece line was skipped, not counted
         d.name = "NVIDIA T4";
         d.producer = "NVIDIA";
         d.architecture = "Turing";
         d.driver_version = "535.1";
         d.pci_bus_id = "0000:05:00.0";
         d.utilization_pct = 0;  // "256" is not an 8-bit decimal
         // The tool's own figure is kept even though 15 of 15360 MB would be far less than 7%.
         d.memory_utilization_pct = 7;
         d.memory_used_mb = 15;
         d.memory_total_mb = 15360;
         d.temperature_c = 45;
         d.power_draw_w = 70;
         d.power_limit_w = 70;
         d.fan_speed_pct = 0;
       }),
       dev([](GpuDeviceInfo& d) {
         // An index that can be read is kept as the tool gave it, so the numbers within one
         // vendor's record may have gaps.
         d.index = 7;
         d.name = "NVIDIA T4";
         d.producer = "NVIDIA";
         d.architecture = "Turing";
         d.driver_version = "535.1";
         d.pci_bus_id = "0000:06:00.0";
         d.utilization_pct = 20;
         d.memory_utilization_pct = 7;
         d.memory_used_mb = 15;
         d.memory_total_mb = 15360;
         d.temperature_c = 46;
         d.power_draw_w = 71;
         d.power_limit_w = 70;
         d.fan_speed_pct = 0;
       })});
  EXPECT_EQ(stamped(probe_nvidia_smi(fake.tool("nvidia-smi"))), expected);
}

// No cards means no record, whatever the reason: a failed query, a blank answer or a tool that
// never finishes.
TEST(GpuNvidiaProbe, FailingEmptyAndHangingQueriesGiveNothing) {
  {
    FakeGpuTools fake({"nvidia_failing"}, {"nvidia-smi"});
    EXPECT_EQ(probe_nvidia_smi(fake.tool("nvidia-smi")), std::nullopt);
    EXPECT_EQ(fake.calls(), std::vector<std::string>{"nvidia-smi query"});  // status not run
  }
  {
    FakeGpuTools fake({"nvidia"}, {"nvidia-smi"});
    fake.set_output("nvidia-smi", "query", "\n");
    EXPECT_EQ(probe_nvidia_smi(fake.tool("nvidia-smi")), std::nullopt);  // CUDA version alone is no record
  }
  {
    FakeGpuTools fake({"nvidia_hanging"}, {"nvidia-smi"});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_nvidia_smi(fake.tool("nvidia-smi"), GpuToolLimits{200ms}), std::nullopt);
    // The bound is far above the 200 ms limit, so a busy machine still passes, while a probe that
    // kept waiting for the tool would not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }
}

// The first line with the marker decides. Spaces and the closing bar are removed from its value,
// and when nothing is left the search does not go on to the next line. The marker must match in
// case.
TEST(GpuNvidiaProbe, CudaVersionFromTheFirstMarkerLine) {
  EXPECT_EQ(parse_cuda_version("| Driver Version: 1   CUDA Version: 12.4     |\nCUDA Version: 9"), "12.4");
  EXPECT_EQ(parse_cuda_version("CUDA Version:   \r\nCUDA Version: 9"), std::nullopt);
  EXPECT_EQ(parse_cuda_version("cuda version: 12.4"), std::nullopt);
}

TEST(GpuAmdProbe, JsonReportsMatchedById) {
  FakeGpuTools fake({"amd"}, {"amd-smi"});
  const auto expected = host(
      [](GpuHostStatus& h) {
        // (37 + 100 + 12) / 3 is 49.7, cut to 49.
        h.utilization_pct = 49;
        h.memory_used_mb = 20480;
        h.memory_total_mb = 90080;
        h.memory_free_mb = 69600;
        // The third card's empty name is joined like any other, which leaves the trailing
        // separator.
        h.name = "Radeon RX 7900 XTX, AMD Instinct MI250X, ";
        h.producer = "AMD";
        h.architecture = "RDNA 3";
        h.driver_version = "6.7.0";
        // The capped reading takes part in the average: (61 + 255) / 2 is 158.
        h.temperature_c = 158;
        h.memory_utilization_pct = 22;
        h.power_draw_w = 213;
        h.source = "amd-smi";
      },
      {dev([](GpuDeviceInfo& d) {
         d.index = 0;
         d.name = "Radeon RX 7900 XTX";
         d.producer = "AMD";
         d.architecture = "RDNA 3";
         d.driver_version = "6.7.0";
         d.pci_bus_id = "0000:03:00.0";
         d.utilization_pct = 37;
         // 4096 of 24560 MB is 16.7%, cut to 16.
         d.memory_utilization_pct = 16;
         d.memory_used_mb = 4096;
         d.memory_total_mb = 24560;
         d.temperature_c = 61;
         d.power_draw_w = 213;  // 212.6 rounded
       }),
       dev([](GpuDeviceInfo& d) {
         d.index = 1;
         d.name = "AMD Instinct MI250X";
         d.producer = "AMD";
         d.architecture = "CDNA";
         d.pci_bus_id = "0000:04:00.0";
         d.utilization_pct = 100;  // 140 capped
         d.memory_utilization_pct = 25;
         d.memory_used_mb = 16384;   // bytes converted
         d.memory_total_mb = 65520;  // bytes converted
         d.temperature_c = 255;      // hotspot 300 capped, preferred to edge
         // A negative draw becomes 0 and stays present, so it is distinct from a card that reports
         // no power.
         d.power_draw_w = 0;         // -5
       }),
       dev([](GpuDeviceInfo& d) {
         d.index = 2;
         d.name = "";  // empty card_model stands; later keys are not tried
         d.producer = "AMD";
         d.utilization_pct = 12;  // a decimal string
         // vram_total holding an object gives 0; a fractional temperature and a
         // string power give nothing.
       })});
  EXPECT_EQ(stamped(probe_amd_smi(fake.tool("amd-smi"))), expected);
  // Both reports are needed: the first names the cards and the second gives their readings. The
  // fake logs a command's arguments joined by underscores.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"amd-smi static_--json", "amd-smi metric_--json"}));
}

TEST(GpuAmdProbe, MonitorFallbackAfterAFailingStaticReport) {
  FakeGpuTools fake({"amd_monitor"}, {"amd-smi"});
  const auto expected = host(
      [](GpuHostStatus& h) {
        // The second card has no load and counts as 0: (50 + 0) / 2 is 25.
        h.utilization_pct = 25;
        h.memory_used_mb = 2048;
        h.memory_total_mb = 16368;
        h.memory_free_mb = 14320;
        h.name = "AMD GPU 0, AMD GPU 1";
        h.producer = "AMD";
        h.temperature_c = 41;
        h.memory_utilization_pct = 12;
        h.power_draw_w = 91;
        h.source = "amd-smi";
      },
      {dev([](GpuDeviceInfo& d) {
         // The index counts lines from 0, so the first card after the header gets 1 while its name
         // still says 0.
         d.index = 1;  // the header line is counted
         d.name = "AMD GPU 0";
         d.producer = "AMD";
         d.utilization_pct = 50;
         d.memory_utilization_pct = 12;
         d.memory_used_mb = 2048;
         d.memory_total_mb = 16368;
         d.temperature_c = 12;
         d.power_draw_w = 45;
       }),
       dev([](GpuDeviceInfo& d) {
         d.index = 2;
         d.name = "AMD GPU 1";
         d.producer = "AMD";
         d.temperature_c = 70;
         d.power_draw_w = 46;  // "45.5"
       })});
  EXPECT_EQ(stamped(probe_amd_smi(fake.tool("amd-smi"))), expected);
  // Once the static report fails the metric report is skipped, and the CSV monitor command is
  // tried at once.
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{"amd-smi static_--json", "amd-smi monitor_-putmv_--csv"}));

  // A row with only three columns is not accepted as a card, and without cards the fallback gives
  // no record either.
  fake.set_output("amd-smi", "monitor_-putmv_--csv", "0,1,2\n");
  EXPECT_EQ(probe_amd_smi(fake.tool("amd-smi")), std::nullopt);
}

TEST(GpuAmdProbe, RocmSmiStatusAndMemory) {
  FakeGpuTools fake({"rocm"}, {"rocm-smi"});
  const auto expected = host(
      [](GpuHostStatus& h) {
        // (45 + 3) / 2 is 24.
        h.utilization_pct = 24;
        h.memory_used_mb = 1024;
        h.memory_total_mb = 16368;
        h.memory_free_mb = 15344;
        h.name = "Radeon RX 6800 XT, AMD GPU 1";
        h.producer = "AMD";
        h.architecture = "RDNA 2";
        // (61 + 40) / 2 is 50.5, cut to 50.
        h.temperature_c = 50;
        h.memory_utilization_pct = 6;
        h.power_draw_w = 110;
        h.source = "rocm-smi";
      },
      {dev([](GpuDeviceInfo& d) {
         d.index = 1;  // position among the lines; the "device," header is no card
         d.name = "Radeon RX 6800 XT";
         d.producer = "AMD";
         d.architecture = "RDNA 2";
         d.utilization_pct = 45;
         // 1024 of 16368 MB is 6.3%, cut to 6.
         d.memory_utilization_pct = 6;  // replaced by the memory command
         d.memory_used_mb = 1024;
         d.memory_total_mb = 16368;
         d.temperature_c = 61;
         d.power_draw_w = 110;  // "110.0"
       }),
       dev([](GpuDeviceInfo& d) {
         d.index = 2;
         d.name = "AMD GPU 1";
         d.producer = "AMD";
         d.utilization_pct = 3;
         d.temperature_c = 40;
       })});
  EXPECT_EQ(stamped(probe_rocm_smi(fake.tool("rocm-smi"))), expected);

  // No card row: nothing, and the memory command is not run.
  fake.set_output("rocm-smi", "--showproductname_--showuse_--showmemuse_--showtemp_--showpower_--csv",
                  "device,GPU use (%)\ncard,1\n");
  // Clears the log of the successful run so that the count below covers only the next probe.
  fake.clear_calls();
  EXPECT_EQ(probe_rocm_smi(fake.tool("rocm-smi")), std::nullopt);
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST(GpuIntelProbe, DiscoveryStatsAndByteTotals) {
  FakeGpuTools fake({"intel"}, {"xpu-smi"});
  const auto expected = host(
      [](GpuHostStatus& h) {
        // (88 + 87) / 2 is 87.5, cut to 87.
        h.utilization_pct = 87;
        h.memory_used_mb = 2560;
        h.memory_total_mb = 16384;
        h.memory_free_mb = 13824;
        h.name = "Intel(R) Data Center GPU Flex 170, Intel Arc A770";
        h.producer = "Intel";
        h.architecture = "GPU";
        h.driver_version = "I915_23.43";
        // The second card's negative reading counts as 0 and not as missing: (58 + 0) / 2 is 29.
        h.temperature_c = 29;
        // All used memory is set against the only known total: 2560 / 16384 is 15.6%, cut to 15.
        // The second card adds its 512 MB although it has no total.
        h.memory_utilization_pct = 15;
        h.power_draw_w = 70;
        h.source = "xpu-smi";
      },
      {dev([](GpuDeviceInfo& d) {
         // The index is the position in the discovery list, not the tool's device id; this card is
         // asked for its statistics as device 3.
         d.index = 0;
         d.name = "Intel(R) Data Center GPU Flex 170";
         d.producer = "Intel";
         d.architecture = "GPU";
         d.driver_version = "I915_23.43";
         d.pci_bus_id = "0000:4d:00.0";
         d.utilization_pct = 88;  // text "87.6" rounded
         d.memory_utilization_pct = 12;
         d.memory_used_mb = 2048;    // bytes converted
         d.memory_total_mb = 16384;  // a byte total is converted too
         d.temperature_c = 58;
         d.power_draw_w = 70;  // 70.4 rounded
       }),
       dev([](GpuDeviceInfo& d) {
         d.index = 1;
         d.name = "Intel Arc A770";
         d.producer = "Intel";
         d.utilization_pct = 87;  // device_level 87.6 cut, not rounded
         // With no total for this card, no memory percentage can be worked out and the field stays
         // unset.
         d.memory_used_mb = 512;
         d.temperature_c = 0;  // -5
       })});
  EXPECT_EQ(stamped(probe_xpu_smi(fake.tool("xpu-smi"))), expected);
  // "-j" is not understood by this xpu-smi; the id 2.5 is asked by position.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"xpu-smi discovery_-j", "xpu-smi discovery_--json",
                                                    "xpu-smi stats_-d_3_-j", "xpu-smi stats_-d_1_-j",
                                                    "xpu-smi stats_-d_1_--json"}));
}

// Discovery may be a list inside an object, a bare list, or one object describing a single card.
// The devices key must hold a list; an object there gives no cards.
TEST(GpuIntelProbe, DiscoveryShapes) {
  const auto with_discovery = [](std::string discovery) {
    // The probe takes the command runner as a function here, so no tool process is started.
    return probe_xpu_smi_with(
        [discovery](const std::vector<std::string>& args) -> std::optional<std::string> {
          if (args.front() == "discovery") return discovery;
          return std::nullopt;  // every statistics command fails
        });
  };
  EXPECT_EQ(with_discovery(R"({"device_list": []})"), std::nullopt);
  EXPECT_EQ(with_discovery("not json"), std::nullopt);
  EXPECT_EQ(with_discovery(R"({"devices": {"device_id": 1}})"), std::nullopt);
  // Discovery alone is enough for a record when every statistics command fails. 17179869184 bytes
  // are 16384 MB.
  auto single =
      with_discovery(R"({"device_id": 0, "device_name": "X", "memory_physical_size_byte": 17179869184})");
  ASSERT_TRUE(single);
  ASSERT_EQ(single->devices->size(), 1u);
  EXPECT_EQ(single->devices->front().memory_total_mb, 16384u);
  // A device_name of the wrong type ends the name search, so the usable name key after it is not
  // tried. An empty object still counts as a card, and both get the default name.
  auto unnamed = with_discovery(R"([{"device_name": 7, "name": "later"}, {}])");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->name, "Intel GPU, Intel GPU");
  EXPECT_EQ(unnamed->devices->back().memory_utilization_pct, std::nullopt);
}

// Three NVIDIA cards come first, then two Intel ones.
TEST(GpuVendorRun, JoinsVendorsInOrder) {
  FakeGpuTools fake({"nvidia", "intel"}, {"nvidia-smi", "xpu-smi"});
  GpuToolPaths tools;
  tools.nvidia_smi = fake.tool("nvidia-smi");
  tools.xpu_smi = fake.tool("xpu-smi");
  const auto merged = stamped(probe_gpu_vendors(tools));
  EXPECT_EQ(merged.source, "nvidia-smi+xpu-smi");
  EXPECT_EQ(merged.cuda_version, "12.4");
  EXPECT_EQ(merged.producer, "Mixed");
  ASSERT_EQ(merged.devices->size(), 5u);
  // Cards are renumbered 0 to 4 across vendors, because each vendor starts its own numbering and
  // the Intel cards would otherwise repeat 0 and 1.
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ((*merged.devices)[i].index, i);
  EXPECT_EQ((*merged.devices)[3].name, "Intel(R) Data Center GPU Flex 170");

  // NVIDIA silent: the Intel record comes back unchanged.
  fake.set_exit("nvidia-smi", "query", 3);
  const auto intel_only = stamped(probe_gpu_vendors(tools));
  EXPECT_EQ(intel_only.source, "xpu-smi");
  EXPECT_EQ(intel_only.devices->size(), 2u);
}

// A known amd-smi path rules out rocm-smi. The choice depends on which paths are set and not on
// whether the tool works, so a failing amd-smi does not lead to a second attempt with rocm-smi,
// which would have answered here.
TEST(GpuVendorRun, AmdChoiceFollowsPathsAndNoToolsRunNothing) {
  FakeGpuTools fake({"rocm"}, {"amd-smi", "rocm-smi"});
  GpuToolPaths tools;
  tools.amd_smi = fake.tool("amd-smi");  // fails every command
  tools.rocm_smi = fake.tool("rocm-smi");
  EXPECT_EQ(probe_gpu_vendors(tools), std::nullopt);
  for (const auto& call : fake.calls()) EXPECT_TRUE(call.starts_with("amd-smi ")) << call;

  fake.clear_calls();
  // With no paths set, no vendor is probed and no process is started.
  EXPECT_EQ(probe_gpu_vendors(GpuToolPaths{}), std::nullopt);
  EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace zurera
