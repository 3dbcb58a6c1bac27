#pragma once
// check(condition) in a fuzz target: a failed check names its line on stderr
// and aborts, which libFuzzer reports as a finding with the input that caused it.
#include <cstdio>
#include <cstdlib>

namespace zurera::fuzz {

inline void check_at(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

}  // namespace zurera::fuzz

#define check(condition) ::zurera::fuzz::check_at((condition), __LINE__)
