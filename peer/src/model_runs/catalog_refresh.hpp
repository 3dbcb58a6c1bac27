#pragma once
// After a model run, the local model view is rebuilt from every attached
// server (not from the one server the run used) and published.
#include <boost/asio/awaitable.hpp>

#include "model_runs/model_run_context.hpp"

namespace zurera {

// Rebuilds the registry's catalogue, publishes it into the peer state and
// counts one more catalogue generation; gives the new catalogue.
boost::asio::awaitable<LocalCatalog> refresh_local_catalog(const ModelRunContext& context);

}  // namespace zurera
