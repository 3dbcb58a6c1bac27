// Finds the C++ forms that g++ 12 miscompiles in coroutines (docs/architecture.md,
// "Compiler pitfalls (g++ 12)"): the build runs it over the whole tree.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace zurera::coroutine_check {

struct Finding {
  int line = 0;
  std::string rule;  // condition, lambda, braced, conditional, default-argument, in-place-lambda
  std::string message;
};

// The pitfalls of one source file, in the order of their lines.
std::vector<Finding> find_pitfalls(std::string_view source);

}  // namespace zurera::coroutine_check
