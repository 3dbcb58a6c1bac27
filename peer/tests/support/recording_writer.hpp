#pragma once
// A streamed reply's writer for relay tests: keeps every write; `fail_after`
// writes succeed, later ones report the client gone.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/response.hpp"

namespace zurera::test {

class RecordingWriter final : public platform::http::StreamWriter {
 public:
  boost::asio::awaitable<bool> write(std::string_view piece) override {
    if (writes.size() >= fail_after) co_return false;
    writes.emplace_back(piece);
    co_return true;
  }
  void abort() override { aborted = true; }

  std::string joined() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
  std::vector<std::string> writes;
  bool aborted = false;
  std::size_t fail_after = SIZE_MAX;
};

}  // namespace zurera::test
