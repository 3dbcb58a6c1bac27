#pragma once
// A configuration change of a client API route: the change runs on a copy,
// the copy is saved on the blocking pool and only then becomes the record
// (SharedClientConfig::commit). The route does its network work before it
// commits, and its change re-checks what it found there, since another route
// may have changed the record meanwhile.
#include <optional>
#include <utility>

#include "config/shared_client_config.hpp"
#include "platform/runtime/run_blocking.hpp"

namespace zurera {

// The committed record, none when the change declined, or the save's error.
// The context is any route context with `config` and `blocking`.
template <typename Context, typename F>
boost::asio::awaitable<Result<std::optional<ClientConfig>>> commit_config(const Context& context, F change) {
  // A named job: g++ 12 destroys a temporary lambda of a co_await expression twice.
  auto job = [shared = context.config, change = std::move(change)]() mutable {
    return shared->commit(change);
  };
  auto committed = co_await platform::runtime::run_blocking(context.blocking, std::move(job));
  co_return committed;
}

}  // namespace zurera
