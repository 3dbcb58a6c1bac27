#pragma once
// The completion token of our coroutines: errors, end of stream and
// cancellation come back as values in a tuple, never as exceptions.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zurera {

inline constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace zurera
