// Vendor words, architectures, numeric fields, host aggregation and merge.
#include <gtest/gtest.h>

#include "gpu/aggregate.hpp"
#include "gpu/classify.hpp"

namespace zurera {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

// Each row gives a device name, an optional hint and the vendor expected; nullopt as the result
// means no vendor was recognised. The M rows belong together: "M2 Ultra" and "m4" are Apple, while
// M40, M2000 and M10-8Q are not, so a plain search for an M followed by a digit would fail here.
TEST(GpuClassify, VendorWords) {
  struct Case {
    std::string name;
    std::optional<std::string_view> hint;
    Opt expected;
  };
  const Case cases[] = {
      {"NVIDIA GeForce RTX 4090", nullopt, "NVIDIA"},
      {"nvidia t4", nullopt, "NVIDIA"},
      {"AMD Radeon PRO W7900", std::string_view("cuda"), "NVIDIA"},  // the hint's row comes first
      {"Radeon RX 6800", nullopt, "AMD"},
      {"radeon 780m", nullopt, "AMD"},
      {"Some GPU", std::string_view("rocm"), "AMD"},
      {"Some GPU", std::string_view("ROCM"), nullopt},  // hint is case-sensitive
      {"Intel(R) Arc(TM) A770", nullopt, "Intel"},
      {"\xC4\xB1ntel iGPU", nullopt, "Intel"},  // dotless i upper-cases to I
      {"Apple M3 Max", nullopt, "Apple"},
      {"M2 Ultra", nullopt, "Apple"},
      {"m4", nullopt, "Apple"},
      {"Quadro M2000", nullopt, nullopt},  // a model number, not Apple's chip
      {"Tesla M40", nullopt, nullopt},
      {"GRID M10-8Q", nullopt, nullopt},
      {"Matrox G200", nullopt, nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_gpu_vendor(c.name, c.hint), c.expected) << c.name;
}

// For AMD the gfx identifier is tried in either letter case, and the device name serves when there
// is none. For NVIDIA the only input is the compute capability text.
TEST(GpuClassify, Architectures) {
  EXPECT_EQ(amd_architecture("x", std::string_view("GFX1100")), "RDNA 3");
  EXPECT_EQ(amd_architecture("x", std::string_view("gfx1201")), "RDNA 4");
  EXPECT_EQ(amd_architecture("x", std::string_view("gfx1030")), "RDNA 2");
  EXPECT_EQ(amd_architecture("x", std::string_view("gfx1012")), "RDNA 2");
  EXPECT_EQ(amd_architecture("x", std::string_view("gfx906")), "CDNA");
  // An identifier without a known family is not dropped: it comes back as its own text in lower
  // case.
  EXPECT_EQ(amd_architecture("x", std::string_view("GFX942")), "gfx942");
  EXPECT_EQ(amd_architecture("Radeon RX 6800", nullopt), "RDNA 2");
  EXPECT_EQ(amd_architecture("Radeon 7900 XTX", nullopt), "RDNA 3");
  // With neither an identifier nor a telling name the result is absent, not a placeholder text.
  EXPECT_EQ(amd_architecture("Radeon VII", nullopt), nullopt);

  // Surrounding blanks are trimmed first, so " 8.9 " matches and a blank-only text counts as
  // empty, giving "Unknown". Other values without a name are kept behind "SM ", even when they are
  // not numbers.
  const std::pair<std::string, std::string> nvidia[] = {
      {" 8.9 ", "Ada Lovelace"}, {"9.0", "Hopper"},   {"12.0", "Blackwell"}, {"8.6", "Ampere"},
      {"7.5", "Turing"},         {"7.2", "Volta"},    {"6.1", "Pascal"},     {"", "Unknown"},
      {"   ", "Unknown"},        {"10.0", "SM 10.0"}, {"5.2", "SM 5.2"},     {"[N/A]", "SM [N/A]"}};
  for (const auto& [cc, arch] : nvidia) EXPECT_EQ(nvidia_architecture(cc), arch) << cc;
}

TEST(GpuClassify, NumericFields) {
  EXPECT_EQ(parse_u8_field(" 42 "), 42);
  EXPECT_EQ(parse_u8_field("+7"), 7);
  EXPECT_EQ(parse_u8_field("255"), 255);
  // Out-of-range values are refused rather than clamped: 255 passes, 256 does not. Decimals are
  // refused too, unlike in parse_u32_field.
  for (auto bad : {"256", "-1", "+", "", "N/A", "[n/a]", "[N/A]", "[Not Supported]", "45%", "4 5", "45.0"})
    EXPECT_EQ(parse_u8_field(bad), nullopt) << bad;

  EXPECT_EQ(parse_u32_field("4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32_field("250"), 250u);
  // Watt readings keep their decimals: rounded, not dropped.
  EXPECT_EQ(parse_u32_field("35.27"), 35u);
  // A half rounds up, so 35.5 gives 36 where 35.27 above gives 35.
  EXPECT_EQ(parse_u32_field("35.5"), 36u);
  EXPECT_EQ(parse_u32_field("450.00"), 450u);
  // The range check applies to the rounded value: 4294967294.6 rounds to the largest 32-bit number
  // and passes, while 4294967295.5 below would round one past it and is refused.
  EXPECT_EQ(parse_u32_field("4294967294.6"), 4294967295u);
  for (auto bad :
       {"4294967295.5", "4294967296", "-3.5", ".5", "35.", "35.2.1", "35,27", "35 W", "[N/A]", "N/A", ""})
    EXPECT_EQ(parse_u32_field(bad), nullopt) << bad;
}

// Sets just the four numbers and texts every aggregate needs; temperature, power, producer and the
// like keep their defaults, so a test adds those it is about.
GpuDeviceInfo device(std::string name, std::uint8_t util, std::uint64_t used, std::uint64_t total) {
  GpuDeviceInfo d;
  d.name = std::move(name);
  d.utilization_pct = util;
  d.memory_used_mb = used;
  d.memory_total_mb = total;
  return d;
}

TEST(GpuAggregate, EmptyListGivesAnAvailableEmptyHost) {
  const auto host = aggregate_gpu_host_status({}, nullopt, "nvidia-smi");
  EXPECT_TRUE(host.available);
  EXPECT_EQ(host.utilization_pct, 0);
  EXPECT_EQ(host.memory_free_mb, 0u);
  // With no memory in total there is nothing to divide by, so the percentage is absent, while the
  // plain sums are 0.
  EXPECT_EQ(host.memory_utilization_pct, nullopt);
  EXPECT_EQ(host.device_count, 0);
  EXPECT_EQ(host.name, nullopt);
  EXPECT_EQ(host.producer, nullopt);
  EXPECT_EQ(host.temperature_c, nullopt);
  EXPECT_EQ(host.power_draw_w, nullopt);
  EXPECT_EQ(host.source, "nvidia-smi");
  ASSERT_TRUE(host.devices);
  EXPECT_TRUE(host.devices->empty());
}

TEST(GpuAggregate, SumsMeansAndFirstValues) {
  // Uses more memory than it has, on purpose: the host sums become 9000 used of 8000, which
  // exercises both the floor of the free memory and the cap of the percentage.
  auto a = device("NVIDIA A", 90, 9000, 4000);
  a.temperature_c = 61;
  a.power_draw_w = 150;
  a.architecture = "Ampere";
  a.producer = "NVIDIA";
  auto b = device("NVIDIA A", 0, 0, 4000);
  b.temperature_c = 62;
  b.driver_version = "";
  b.producer = "NVIDIA";
  auto c = device("Intel Arc", 1, 0, 0);
  c.producer = "Intel";
  const auto host = aggregate_gpu_host_status({a, b, c}, std::string("12.4"), "x");
  EXPECT_EQ(host.utilization_pct, 30);  // (90 + 0 + 1) / 3, rounded down
  EXPECT_EQ(host.memory_used_mb, 9000u);
  EXPECT_EQ(host.memory_total_mb, 8000u);
  EXPECT_EQ(host.memory_free_mb, 0u);  // never below 0
  // 9000 of 8000 would be 112 percent; the value is capped at 100.
  EXPECT_EQ(host.memory_utilization_pct, 100);
  // (61 + 62) / 2 is 61.5, rounded down. The third device reports no temperature and is left out
  // of the divisor; counting it would give 41.
  EXPECT_EQ(host.temperature_c, 61);  // mean of the two reporters
  EXPECT_EQ(host.power_draw_w, 150u);
  EXPECT_EQ(host.name, "NVIDIA A, NVIDIA A, Intel Arc");
  EXPECT_EQ(host.producer, "Mixed");
  EXPECT_EQ(host.architecture, "Ampere");
  // The first device has no driver version, so the second one's empty text is the first value
  // present and wins.
  EXPECT_EQ(host.driver_version, "");  // present though empty
  EXPECT_EQ(host.cuda_version, "12.4");
  EXPECT_EQ(host.device_count, 3);
  // A missing time counts as 0 here and fails the check.
  EXPECT_GT(host.sampled_at_unix.value_or(0), 1'700'000'000u);
}

TEST(GpuAggregate, ProducerAndPowerRules) {
  auto zero = device("x", 0, 0, 0);
  zero.power_draw_w = 0;
  // Devices that all report 0 W give no power reading at all, rather than a total of 0.
  EXPECT_EQ(aggregate_gpu_host_status({zero, zero}, nullopt, "x").power_draw_w, nullopt);

  auto n1 = device("a", 0, 0, 0), n2 = device("b", 0, 0, 0);
  n1.producer = "NVIDIA";
  n2.producer = "Nvidia";
  EXPECT_EQ(aggregate_gpu_host_status({n1, n2}, nullopt, "x").producer, "Mixed");  // exact comparison
  n2.producer = "NVIDIA";
  EXPECT_EQ(aggregate_gpu_host_status({n1, n2}, nullopt, "x").producer, "NVIDIA");
  // Without producers, names decide.
  EXPECT_EQ(
      aggregate_gpu_host_status({device("NVIDIA T4", 0, 0, 0), device("Intel Arc", 0, 0, 0)}, nullopt, "x")
          .producer,
      "Mixed");
  // A name without a recognised vendor yields no producer instead of a guess.
  EXPECT_EQ(aggregate_gpu_host_status({device("Mystery", 0, 0, 0)}, nullopt, "x").producer, nullopt);
  EXPECT_EQ(aggregate_gpu_host_status({device("Quadro M2000", 0, 0, 0)}, nullopt, "x").producer, nullopt);

  // 33, 33, 34 → 33; sums saturate rather than wrap.
  EXPECT_EQ(aggregate_gpu_host_status({device("", 33, 0, 0), device("", 33, 0, 0), device("", 34, 0, 0)},
                                      nullopt, "x")
                .utilization_pct,
            33);
  // Two of these would wrap to UINT64_MAX - 1 in plain 64-bit addition; the sum has to stay at the
  // maximum.
  auto big = device("", 0, UINT64_MAX, UINT64_MAX);
  EXPECT_EQ(aggregate_gpu_host_status({big, big}, nullopt, "x").memory_total_mb, UINT64_MAX);
}

// Merging works on the devices of all the hosts in input order: they are numbered afresh from 0,
// and the host figures cover the joined list.
TEST(GpuAggregate, MergeRenumbersAndJoinsSources) {
  auto nv = aggregate_gpu_host_status({device("NVIDIA A", 10, 1, 2), device("NVIDIA B", 20, 1, 2)},
                                      std::string("12.4"), "nvidia-smi");
  (*nv.devices)[1].index = 1;
  auto in = aggregate_gpu_host_status({device("Intel Arc", 30, 1, 2)}, nullopt, "xpu-smi");
  const auto merged = merge_vendor_gpu_statuses({nv, in});
  // These two are ASSERTs because the lines after them dereference the list and index up to its
  // third entry.
  ASSERT_TRUE(merged.devices);
  ASSERT_EQ(merged.devices->size(), 3u);
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ((*merged.devices)[i].index, i);
  EXPECT_EQ((*merged.devices)[2].name, "Intel Arc");
  EXPECT_EQ(merged.source, "nvidia-smi+xpu-smi");
  EXPECT_EQ(merged.cuda_version, "12.4");
  EXPECT_EQ(merged.name, "NVIDIA A, NVIDIA B, Intel Arc");
  // The mean is taken over devices, (10 + 20 + 30) / 3 = 20. Averaging the two hosts' own means,
  // 15 and 30, would give 22.
  EXPECT_EQ(merged.utilization_pct, 20);

  // One result comes back unchanged.
  auto only = in;
  // This name differs from the one its device list would produce, "Intel Arc", so the equality
  // below fails if a single result is aggregated again.
  only.name = "kept as it was";
  EXPECT_EQ(merge_vendor_gpu_statuses({only}), only);
}

}  // namespace
}  // namespace zurera
