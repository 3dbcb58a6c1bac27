/*
 * Rebuilds the model catalogue from the context's registry and GPU probe and hands the result to
 * its caller.
 */
#include "model_runs/catalog_refresh.hpp"

#include "llm_registry/llm_registry_sync.hpp"

namespace zurera {

boost::asio::awaitable<LocalCatalog> refresh_local_catalog(const ModelRunContext& context) {
  const LocalCatalog catalog = co_await rebuild_model_catalog(*context.registry, context.gpu_probe);
  co_return catalog;
}

}  // namespace zurera
