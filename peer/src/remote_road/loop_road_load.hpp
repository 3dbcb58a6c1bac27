#pragma once
// How many remote requests a loop carries right now, whichever node of it
// (a consumer's or a provider's) carries them: while a loop carries others,
// a request's own work (sealing, opening, the server call) goes beside it;
// a lone request stays on it, sparing the crossings between threads.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>

namespace zurera {

struct LoopRoadLoad {
  std::atomic<std::size_t> requests{0};
  void on_tick() {}
};

// One request on the loop while it lives. Made on the loop's thread; may end anywhere.
class RoadLoadCount {
 public:
  RoadLoadCount() = default;
  explicit RoadLoadCount(const boost::asio::any_io_executor& loop);
  RoadLoadCount(RoadLoadCount&& other) noexcept = default;
  RoadLoadCount& operator=(RoadLoadCount&& other) noexcept;
  ~RoadLoadCount();

 private:
  std::shared_ptr<LoopRoadLoad> load_;
};

// Where a request's own work runs: beside `loop` while the loop carries other
// requests, else on it. Called on the loop's thread.
boost::asio::any_io_executor road_work_side(const boost::asio::any_io_executor& loop);

}  // namespace zurera
