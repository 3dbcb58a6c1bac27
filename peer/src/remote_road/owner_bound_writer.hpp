#pragma once
// A reply writer for a road served beside the executor that owns its
// transport (a swarm node's loop): the road's own work (opening, the server
// call, the reply's conversion, usage) runs where the road runs, and each
// call of the transport's writer crosses to its owner and back. The writer
// and the owner outlive the road (the caller awaits it). The consumer's going
// (ReplyWriter::consumer_gone) is waited for where the road runs.
#include <boost/asio/any_io_executor.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime/await_on.hpp"
#include "remote_road/reply_writer.hpp"

namespace zurera {

class OwnerBoundWriter final : public ReplyWriter {
 public:
  OwnerBoundWriter(boost::asio::any_io_executor owner, ReplyWriter& inner)
      : owner_(std::move(owner)), inner_(inner) {}

  // The texts are the transport's own words: no state, any thread.
  std::string server_failure(std::string_view error) const override { return inner_.server_failure(error); }
  std::string vault_failure(std::string_view error) const override { return inner_.vault_failure(error); }

  boost::asio::awaitable<void> refuse(const RoadRefusal& refusal) override {
    co_await on_owner(inner_.refuse(refusal));
  }
  boost::asio::awaitable<bool> start() override { co_return co_await on_owner(inner_.start()); }
  boost::asio::awaitable<bool> write(std::string_view text) override {
    co_return co_await on_owner(inner_.write(text));
  }
  boost::asio::awaitable<bool> finish() override { co_return co_await on_owner(inner_.finish()); }
  boost::asio::awaitable<void> fail(std::string text, RoadFailure where) override {
    co_await on_owner(inner_.fail(std::move(text), where));
  }
  // The inner writer's wait as it is: a transport served beside its owner
  // tells its consumer's going through a signal any thread may wait on.
  std::optional<boost::asio::awaitable<void>> consumer_gone() override { return inner_.consumer_gone(); }
  bool records_cut_reply() const override { return inner_.records_cut_reply(); }

 private:
  template <typename T>
  boost::asio::awaitable<T> on_owner(boost::asio::awaitable<T> call) {
    return platform::runtime::await_on(owner_, std::move(call));
  }

  boost::asio::any_io_executor owner_;
  ReplyWriter& inner_;
};

}  // namespace zurera
