#pragma once
// The data events of a server-sent-event body as JSON; "data: [DONE]" gives
// the string "[DONE]".
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zurera::test {

inline std::vector<nlohmann::json> sse_data_events(const std::string& body) {
  std::vector<nlohmann::json> events;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    const std::string line = body.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("data: ")) continue;
    events.push_back(line == "data: [DONE]" ? nlohmann::json("[DONE]")
                                            : nlohmann::json::parse(line.substr(6)));
  }
  return events;
}

}  // namespace zurera::test
