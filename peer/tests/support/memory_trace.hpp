#pragma once
// The resident memory of a process sampled through a run under load, and
// whether it stayed flat: the most the last quarter of the run held is within
// a slack of the most the second quarter held. The first quarter is warm-up
// (caches, pools and kept connections fill there); a leak or a queue that
// keeps growing shows as a rise from the second quarter to the last.
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace zurera::test {

// VmRSS of the process in kB; -1 when it cannot be read.
inline long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

struct MemoryTrace {
  std::vector<long> kb;

  void sample(pid_t pid) { kb.push_back(resident_kb(pid)); }

  // The most held between the two fractions of the run.
  long most_between(double from, double to) const {
    const auto n = static_cast<double>(kb.size());
    const auto first = kb.begin() + static_cast<std::ptrdiff_t>(from * n);
    const auto last = kb.begin() + std::max(static_cast<std::ptrdiff_t>(to * n), first - kb.begin() + 1);
    return first < kb.end() ? *std::max_element(first, std::min(last, kb.end())) : -1;
  }
  long settled_kb() const { return most_between(0.25, 0.5); }
  long final_kb() const { return most_between(0.75, 1.0); }
  bool flat(long slack_kb) const { return kb.size() >= 8 && final_kb() <= settled_kb() + slack_kb; }

  // "12.3 → 14.0 MB (every sample: ...)", for failure messages and the figures.
  std::string text() const {
    auto mb = [](long kb) { return std::to_string(kb / 1024) + "." + std::to_string(kb % 1024 * 10 / 1024); };
    std::string out = mb(settled_kb()) + " → " + mb(final_kb()) + " MB (samples:";
    for (long k : kb) out += " " + mb(k);
    return out + ")";
  }
};

}  // namespace zurera::test
