#pragma once
// Runs a task on another executor and awaits it from the caller's, as
// co_spawn(executor, task, use_awaitable) does, with the caller's
// cancellation passed on to the task. Asio's own hand-over (Boost 1.81) posts
// the cancellation to the task's executor with a pointer into the caller's
// cancellation slot: when the task ends as the caller is cancelled, the
// caller resumes and frees that slot before the posted cancellation runs,
// which then reads freed memory. Here the task's signal is shared by
// everything that may still emit it, and the caller's cancellation reaches
// the task's executor before it touches the signal.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace zurera::platform::runtime {

template <typename T>
boost::asio::awaitable<T> await_on(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task) {
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  boost::asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([signal, executor](boost::asio::cancellation_type type) {
      boost::asio::dispatch(executor, [signal, type] { signal->emit(type); });
    });
  }
  // The caller's slot is cleared as it resumes (its handler holds only shared
  // owners), and the task's signal lives as long as anything may emit it.
  co_return co_await boost::asio::co_spawn(
      executor, std::move(task),
      boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_awaitable));
}

}  // namespace zurera::platform::runtime
