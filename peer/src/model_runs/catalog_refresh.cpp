#include "model_runs/catalog_refresh.hpp"

#include "llm_registry/llm_registry_sync.hpp"

namespace zurera {

boost::asio::awaitable<LocalCatalog> refresh_local_catalog(const ModelRunContext& context) {
  const LocalCatalog catalog = co_await rebuild_model_catalog(*context.registry, context.gpu_probe);
  if (context.peer_state) publish_local_catalog(*context.peer_state, catalog);
  if (context.catalog_generation) context.catalog_generation->fetch_add(1);
  co_return catalog;
}

}  // namespace zurera
