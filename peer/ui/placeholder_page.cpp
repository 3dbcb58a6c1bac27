// The page served at / when the build leaves the dashboard out
// (-DZURERA_DASHBOARD=OFF): it says so and how to build the real one.
#include <string_view>

namespace zurera {

namespace {
constexpr std::string_view kPlaceholderPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>zureRA Client</title>
<link rel="icon" href="/assets/logo.svg" type="image/svg+xml">
</head>
<body>
<main>
<img src="/assets/logo.svg" alt="zureRA" width="96" height="96">
<h1>zureRA Client</h1>
<p>The peer core is running. This build leaves the dashboard out (ZURERA_DASHBOARD=OFF): build again
with it on, and with access to the npm registry once, to get the dashboard here. The client API is
at /api/client and the health report at <a href="/health">/health</a>.</p>
</main>
</body>
</html>
)";
constexpr std::string_view kPlaceholderPolicy =
    "default-src 'none'; img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'self'";
}  // namespace

std::string_view dashboard_page_html() {
  return kPlaceholderPage;
}
std::string_view dashboard_page_csp() {
  return kPlaceholderPolicy;
}

}  // namespace zurera
