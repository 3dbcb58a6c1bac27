#pragma once
// Runs the client driver of an npm package that scripts/npm-deps installed
// into <binary dir>/interop/<folder>: `node client.mjs <base URL> <phase>`,
// waited for at most two minutes; its standard output parsed as JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "platform/core/test_support/child_process.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/process/process.hpp"

namespace zurera::test {

inline nlohmann::json run_node_driver(const std::string& folder, const std::string& base_url,
                                      const std::string& phase) {
  const auto node = platform::process::find_on_path("node", std::getenv("PATH") ? std::getenv("PATH") : "");
  if (!node) throw std::runtime_error("node is not installed");
  const auto driver = binary_dir() / "interop" / folder / "client.mjs";
  ChildProcess child(*node, {driver.string(), base_url, phase});
  const auto status = child.wait(std::chrono::seconds(120));
  if (status != 0) throw std::runtime_error("client driver failed: " + child.err());
  return nlohmann::json::parse(child.out());
}

// One step of a driver's result ({"ok": …, "value": … or the error}): its
// value once it is checked to have succeeded, or the failure it is checked to be.
inline const nlohmann::json& step_value(const nlohmann::json& results, const char* step) {
  EXPECT_TRUE(results[step]["ok"].get<bool>()) << step << ": " << results[step].dump();
  return results[step]["value"];
}
inline const nlohmann::json& step_failure(const nlohmann::json& results, const char* step) {
  EXPECT_FALSE(results[step]["ok"].get<bool>()) << step << ": " << results[step].dump();
  return results[step];
}

}  // namespace zurera::test
