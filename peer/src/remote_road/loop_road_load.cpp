#include "remote_road/loop_road_load.hpp"

#include "platform/runtime/runtime.hpp"

namespace zurera {

namespace {

// The key of the loops' load counters.
const std::shared_ptr<const void>& load_key() {
  static const std::shared_ptr<const void> key = std::make_shared<int>(0);
  return key;
}

std::shared_ptr<LoopRoadLoad> load_of(const boost::asio::any_io_executor& loop) {
  platform::runtime::Loop* own = platform::runtime::own_loop(loop);
  if (own == nullptr) return nullptr;
  return own->local<LoopRoadLoad>(load_key());
}

}  // namespace

RoadLoadCount::RoadLoadCount(const boost::asio::any_io_executor& loop) : load_(load_of(loop)) {
  if (load_) load_->requests.fetch_add(1, std::memory_order_relaxed);
}

RoadLoadCount& RoadLoadCount::operator=(RoadLoadCount&& other) noexcept {
  if (this != &other) {
    if (load_) load_->requests.fetch_sub(1, std::memory_order_relaxed);
    load_ = std::move(other.load_);
  }
  return *this;
}

RoadLoadCount::~RoadLoadCount() {
  if (load_) load_->requests.fetch_sub(1, std::memory_order_relaxed);
}

boost::asio::any_io_executor road_work_side(const boost::asio::any_io_executor& loop) {
  const auto load = load_of(loop);
  if (!load || load->requests.load(std::memory_order_relaxed) == 0) return loop;
  return platform::runtime::beside(loop);
}

}  // namespace zurera
