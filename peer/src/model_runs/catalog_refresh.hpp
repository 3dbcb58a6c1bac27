#pragma once
// After a model run, the local model view is rebuilt from every attached
// server (not from the one server the run used); the registry publishes it.
#include <boost/asio/awaitable.hpp>

#include "model_runs/model_run_context.hpp"

namespace zurera {

// Lists every server again and gives the new catalogue.
boost::asio::awaitable<LocalCatalog> refresh_local_catalog(const ModelRunContext& context);

}  // namespace zurera
