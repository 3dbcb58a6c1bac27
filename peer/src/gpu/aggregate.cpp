/*
 * Condenses a list of GPU devices into one host record and joins the records of several vendors.
 * Merging does not combine the finished totals: it collects the devices, renumbers them and runs
 * the same aggregation again, so means and sums have one definition. Values a device did not
 * report are left out of the means and sums instead of counting as zero, where the field is
 * optional.
 */
#include "gpu/aggregate.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "gpu/classify.hpp"

namespace zurera {
namespace {

// Names are classified only when no device states a producer. The set removes duplicates, so two
// "AMD" cards give "AMD", while two different words give "Mixed".
std::optional<std::string> host_producer(const std::vector<GpuDeviceInfo>& devices) {
  std::set<std::string> words;
  for (const auto& d : devices)
    if (d.producer) words.insert(*d.producer);
  if (words.empty()) {
    for (const auto& d : devices)
      if (auto word = classify_gpu_vendor(d.name, std::nullopt)) words.insert(std::move(*word));
  }
  if (words.empty()) return std::nullopt;
  if (words.size() == 1) return *words.begin();
  return "Mixed";
}

// Sums saturate: a tool printing nonsense must not wrap a total around.
template <typename T>
T saturating_add(T a, T b) {
  // Works for unsigned types only, where a wrapped sum is smaller than either operand: for 32
  // bits, 4294967295 + 1 gives 0, and the maximum is returned.
  const T sum = static_cast<T>(a + b);
  return sum < a ? std::numeric_limits<T>::max() : sum;
}

template <typename Member>
std::optional<std::string> first_present(const std::vector<GpuDeviceInfo>& devices, Member member) {
  // The first device that has the value speaks for the host; later ones are not compared with it.
  for (const auto& d : devices)
    if (d.*member) return d.*member;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint8_t> gpu_memory_percent(std::uint64_t used_mb, std::uint64_t total_mb) {
  if (total_mb == 0) return std::nullopt;
  // 128-bit product: a byte count mistaken for MiB must not overflow.
  const auto pct = static_cast<unsigned __int128>(used_mb) * 100 / total_mb;
  // 3 of 8 gives 300 / 8 = 37. More used than total is capped at 100, which also makes the
  // narrowing cast fit.
  return static_cast<std::uint8_t>(std::min<unsigned __int128>(pct, 100));
}

GpuHostStatus aggregate_gpu_host_status(std::vector<GpuDeviceInfo> devices,
                                        std::optional<std::string> cuda_version, std::string source) {
  GpuHostStatus host;
  host.available = true;
  // The host record keeps the device count in eight bits, hence the cap.
  const auto counted = std::min<std::size_t>(devices.size(), 255);

  std::uint64_t util_sum = 0;
  std::uint64_t temp_sum = 0, temp_count = 0;
  std::uint32_t power_sum = 0;
  std::string names;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    util_sum += d.utilization_pct;
    host.memory_used_mb = saturating_add(host.memory_used_mb, d.memory_used_mb);
    host.memory_total_mb = saturating_add(host.memory_total_mb, d.memory_total_mb);
    if (d.temperature_c) {
      temp_sum += *d.temperature_c;
      // Counted separately so that a card without a sensor does not lower the mean: 60, none and
      // 70 give 65.
      ++temp_count;
    }
    if (d.power_draw_w) power_sum = saturating_add(power_sum, *d.power_draw_w);
    if (i > 0) names += ", ";
    names += d.name;
  }
  // The test for zero keeps an empty list from dividing by zero. The mean is rounded down: 50 and
  // 25 give 37.
  host.utilization_pct =
      counted == 0 ? 0 : static_cast<std::uint8_t>(std::min<std::uint64_t>(util_sum / counted, 255));
  // The values are unsigned, so used above total must give 0 here instead of wrapping to a huge
  // number.
  host.memory_free_mb =
      host.memory_total_mb > host.memory_used_mb ? host.memory_total_mb - host.memory_used_mb : 0;
  host.memory_utilization_pct = gpu_memory_percent(host.memory_used_mb, host.memory_total_mb);
  if (temp_count > 0)
    host.temperature_c = static_cast<std::uint8_t>(std::min<std::uint64_t>(temp_sum / temp_count, 255));
  // A sum of 0 leaves the power absent, whether no card reported it or all reported 0.
  if (power_sum != 0) host.power_draw_w = power_sum;
  if (!devices.empty()) host.name = std::move(names);
  host.producer = host_producer(devices);
  host.architecture = first_present(devices, &GpuDeviceInfo::architecture);
  host.driver_version = first_present(devices, &GpuDeviceInfo::driver_version);
  host.cuda_version = std::move(cuda_version);
  host.device_count = static_cast<std::uint8_t>(counted);
  host.source = std::move(source);
  host.sampled_at_unix = gpu_unix_now();
  // Moved last because the producer and first_present calls above still read the list.
  host.devices = std::move(devices);
  return host;
}

GpuHostStatus merge_vendor_gpu_statuses(std::vector<GpuHostStatus> results) {
  // A single result keeps its own sample time, source and device numbers.
  if (results.size() == 1) return std::move(results.front());
  std::vector<std::string> sources;
  std::optional<std::string> cuda_version;
  std::vector<GpuDeviceInfo> devices;
  for (auto& r : results) {
    if (r.source) sources.push_back(*r.source);
    // The first vendor with a version wins, so the order of results matters.
    if (!cuda_version && r.cuda_version) cuda_version = r.cuda_version;
    if (r.devices) std::move(r.devices->begin(), r.devices->end(), std::back_inserter(devices));
  }
  // Vendor lists may use the same numbers, so the position in the joined list becomes the index,
  // capped at 255.
  for (std::size_t p = 0; p < devices.size(); ++p)
    devices[p].index = static_cast<std::uint8_t>(std::min<std::size_t>(p, 255));
  std::string label;
  for (std::size_t i = 0; i < sources.size(); ++i) label += (i > 0 ? "+" : "") + sources[i];
  return aggregate_gpu_host_status(std::move(devices), std::move(cuda_version), std::move(label));
}

}  // namespace zurera
