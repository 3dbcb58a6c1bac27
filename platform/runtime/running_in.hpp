#pragma once
// Whether the calling thread runs on a given executor: what a check that a
// caller is on the executor owning some state asks.
#include <boost/asio/any_io_executor.hpp>

namespace zurera::platform::runtime {

// True when the calling thread runs a handler of `executor` right now: inside
// the strand, or on a thread of the io_context. False elsewhere, and for
// executors of other kinds.
bool running_in(const boost::asio::any_io_executor& executor);

}  // namespace zurera::platform::runtime
