#pragma once
// Hands the allocator's free memory back to the system now and then. A burst
// of connections (thousands of idle ones, a port scan) or of large replies
// leaves its freed memory with the allocator, and the process would stay at
// that peak for good; the swarm node trims the same way while it runs.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>

#include "platform/tasks/task_handle.hpp"

namespace zurera {

inline constexpr std::chrono::seconds kHeapTrimPeriod{10};
// Every `period`, trims the heap when it holds more than the allocator's
// trim threshold (platform::core::kHeapTrimThreshold)
// unused; runs until it is stopped.
platform::tasks::TaskHandle spawn_heap_trimmer(boost::asio::any_io_executor executor,
                                               std::chrono::milliseconds period = kHeapTrimPeriod);

}  // namespace zurera
