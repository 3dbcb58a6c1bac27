#pragma once
// The lobby's public model catalogue, relayed: GET /api/client/models/catalog
// searches it, GET /api/client/models/catalog/{name} fetches one entry. The
// lobby is asked on every request and its JSON document answered unchanged.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_context.hpp"
#include "platform/core/result.hpp"
#include "platform/http/query.hpp"
#include "platform/http/router.hpp"

namespace zurera {

inline constexpr std::int64_t kCatalogDefaultLimit = 50;
inline constexpr std::int64_t kCatalogMaxLimit = 200;

struct CatalogQuery {
  std::optional<std::string> q;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> min_vram_mb;
  std::optional<std::int64_t> max_vram_mb;
};

// Known keys once each; the numbers signed decimal within 64 bits. The error
// is the reason that follows "Failed to deserialize query string: ".
Result<CatalogQuery> read_catalog_query(const platform::http::QueryParams& query);

// One URL path segment: A-Z a-z 0-9 "-" "_" "." kept, every other byte as %XX.
std::string normalize_catalog_model_name(std::string_view name);

// Form encoding of a query value: a blank as "+", A-Z a-z 0-9 "*-._" kept, the rest %XX.
std::string form_encode(std::string_view text);

void add_catalogue_routes(platform::http::Router& router, const std::shared_ptr<ClientApiContext>& context);

}  // namespace zurera
