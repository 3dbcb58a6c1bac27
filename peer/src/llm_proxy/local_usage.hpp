#pragma once
// The "local" usage record of a reply an attached server gave: made in the
// background for the peer's own id, nothing while the peer has none.
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "llm_proxy/proxy_context.hpp"
#include "llm_proxy/stream_relay.hpp"
#include "tx_db/token_usage.hpp"

namespace zurera {

void record_local_usage(const ProxyContext& state, const boost::asio::any_io_executor& executor,
                        const std::string& model, TokenUsage usage);

// A sink for a streamed reply's usage that makes that record.
UsageSink local_usage_sink(std::shared_ptr<ProxyContext> state, boost::asio::any_io_executor executor,
                           std::string model);

}  // namespace zurera
