#pragma once
// Thread pools for blocking work (the store's disk writes, probes that run
// programs). A job on such a pool resumes its caller on the runtime when done,
// so the runtime must outlive every job in flight (a runtime's end waits for
// the jobs that will post to its loops). At the end of the program, once the
// runtime's threads have stopped, join_blocking_pools() lets the running and
// queued jobs finish (a usage record half written is not lost) before the
// runtime itself goes away.
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <memory>

namespace zurera::platform::runtime {

// A pool of `threads` threads that join_blocking_pools() knows of. When its
// last owner lets it go, the jobs still queued finish before its threads end.
std::shared_ptr<boost::asio::thread_pool> make_blocking_pool(std::size_t threads);

// Waits until every pool made by make_blocking_pool has run out of jobs and
// its threads have ended. Jobs posted afterwards never run. Thread-safe.
void join_blocking_pools();

}  // namespace zurera::platform::runtime
