#pragma once
// The end of every membership change: the change is committed to the
// configuration file, and only a saved change is announced to the managers
// (by `resync`, which never waits). False when the change declined (nothing
// saved, nobody told); the error is the save's text.
#include <boost/asio/awaitable.hpp>
#include <utility>

#include "api/config_commit.hpp"
#include "api/network_context.hpp"

namespace zurera {

template <typename F>
boost::asio::awaitable<Result<bool>> commit_membership_change(const NetworkRoutesContext& context, F change,
                                                              void (*resync)(const NetworkRoutesContext&)) {
  auto committed = co_await commit_config(context, std::move(change));
  if (!committed) co_return fail(std::move(committed.error()));
  if (!*committed) co_return false;
  resync(context);
  co_return true;
}

}  // namespace zurera
