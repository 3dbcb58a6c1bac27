#pragma once
// The store from coroutines: every job runs on a blocking pool and is
// awaited, so a slow disk or a waiting writer never holds a runtime thread.
//
//   auto n = co_await store.write([](WriteTxn& txn) -> Result<int> { ... });
//
// A job that throws gives an error result ("store job failed: ...").
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/runtime/blocking_pools.hpp"
#include "platform/runtime/run_blocking.hpp"
#include "platform/store/store.hpp"

namespace zurera::platform::store {

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};

// Runs fn() on `pool` and resumes the awaiting coroutine on its own executor
// with the result. fn returns a Result; an exception becomes its error.
template <typename F>
auto run_blocking(boost::asio::any_io_executor pool, F fn)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  static_assert(IsResult<R>::value, "a blocking job returns a Result");
  auto guarded = [fn = std::move(fn)]() mutable -> R {
    try {
      return fn();
    } catch (const std::exception& e) {
      return R(fail(std::string("store job failed: ") + e.what()));
    } catch (...) {
      return R(fail("store job failed"));
    }
  };
  return runtime::run_blocking(std::move(pool), std::move(guarded));
}

class AsyncStore {
 public:
  // Jobs run on the given executor (a thread pool's, typically).
  AsyncStore(Store store, boost::asio::any_io_executor pool)
      : store_(std::move(store)), pool_(std::move(pool)) {}

  // Jobs run on a pool of its own with `threads` threads. When the last copy
  // of this object goes, the jobs still queued finish before the threads end.
  // The program joins it with runtime::join_blocking_pools() before it ends.
  AsyncStore(Store store, std::size_t threads)
      : store_(std::move(store)),
        own_pool_(runtime::make_blocking_pool(threads)),
        pool_(own_pool_->get_executor()) {}

  const Store& store() const { return store_; }
  const boost::asio::any_io_executor& pool() const { return pool_; }

  // fn(ReadTxn&) -> Result<T>, inside one read transaction.
  template <typename F>
  auto read(F fn) const -> boost::asio::awaitable<std::invoke_result_t<F&, ReadTxn&>> {
    using R = std::invoke_result_t<F&, ReadTxn&>;
    return run_blocking(pool_, [store = store_, fn = std::move(fn)]() mutable -> R {
      auto txn = store.begin_read();
      if (!txn) return R(std::unexpected(std::move(txn.error())));
      return fn(*txn);
    });
  }

  // fn(WriteTxn&) -> Result<T>, inside one write transaction, committed when
  // fn succeeds (unless fn committed itself) and rolled back when it fails.
  template <typename F>
  auto write(F fn) const -> boost::asio::awaitable<std::invoke_result_t<F&, WriteTxn&>> {
    using R = std::invoke_result_t<F&, WriteTxn&>;
    return run_blocking(pool_, [store = store_, fn = std::move(fn)]() mutable -> R {
      auto txn = store.begin_write();
      if (!txn) return R(std::unexpected(std::move(txn.error())));
      R result = fn(*txn);
      if (result && txn->active()) {
        auto committed = txn->commit();
        if (!committed) return R(std::unexpected(std::move(committed.error())));
      }
      return result;
    });
  }

  // fn(const Store&) -> Result<T>: a job that opens its own transactions.
  template <typename F>
  auto run(F fn) const -> boost::asio::awaitable<std::invoke_result_t<F&, const Store&>> {
    using R = std::invoke_result_t<F&, const Store&>;
    return run_blocking(pool_, [store = store_, fn = std::move(fn)]() mutable -> R { return fn(store); });
  }

 private:
  Store store_;
  std::shared_ptr<boost::asio::thread_pool> own_pool_;
  boost::asio::any_io_executor pool_;
};

}  // namespace zurera::platform::store
