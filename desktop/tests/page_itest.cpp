// The dashboard in the engine of the desktop window (WebKitGTK, on a virtual
// display), against the real peer core and the fake lobby and Ollama server:
// its selects are readable, its icons are drawings (the machine has no emoji
// or symbol fonts), and the phone layout names every view in full.
// Screenshots go to <build>/test-artifacts/.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desktop/tests/page_pixels.hpp"
#include "peer/tests/support/peer_program.hpp"
#include "peer/tests/support/raw_http.hpp"
#include "platform/core/test_support/child_process.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/webview/toolkit.hpp"
#include "platform/webview/window.hpp"

namespace zurera::test {
namespace {

namespace fs = std::filesystem;
namespace webview = platform::webview;
using nlohmann::json;
using namespace std::chrono_literals;

fs::path artifact(const std::string& name) {
  return binary_dir() / "test-artifacts" / name;
}

// Runs the toolkit's loop until `start` hands its result to the callback it
// gets, or `bound` passes (none then).
template <typename T>
std::optional<T> on_loop(const std::function<void(std::function<void(T)>)>& start,
                         std::chrono::seconds bound = 30s) {
  auto result = std::make_shared<std::optional<T>>();
  auto open = std::make_shared<bool>(true);  // a late answer after the bound is dropped
  webview::post_to_main([start, result, open] {
    start([result, open](T value) {
      if (!*open) return;
      *result = std::move(value);
      webview::quit_main_loop(0);
    });
  });
  struct Guard {
    bool fired = false;
  } guard;
  const guint id = g_timeout_add_seconds(
      static_cast<guint>(bound.count()),
      [](gpointer data) -> gboolean {
        static_cast<Guard*>(data)->fired = true;
        webview::quit_main_loop(2);
        return G_SOURCE_REMOVE;
      },
      &guard);
  webview::run_main_loop();
  if (!guard.fired) g_source_remove(id);
  *open = false;
  return *result;
}

// Lets the loop run for a while (the page renders, its requests come back).
void pump(std::chrono::milliseconds duration) {
  g_timeout_add(
      static_cast<guint>(duration.count()),
      [](gpointer) -> gboolean {
        webview::quit_main_loop(0);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  webview::run_main_loop();
}

// A window of the toolkit on one page, and the commands a test gives it.
class PageWindow {
 public:
  PageWindow(std::string label, const std::string& url, int width, int height) : label_(std::move(label)) {
    const auto opened = webview::open_window(
        {.label = label_, .title = label_, .url = url, .width = width, .height = height});
    EXPECT_TRUE(opened) << opened.error();
    const auto loaded = on_loop<Result<std::string>>(
        [this](auto done) { webview::when_page_loaded(label_, std::move(done)); });
    EXPECT_TRUE(loaded && *loaded) << (loaded && !*loaded ? loaded->error() : "no load");
  }

  // The script's value as JSON, or null when it failed.
  json eval(const std::string& script) {
    const auto value = on_loop<Result<std::string>>(
        [this, script](auto done) { webview::evaluate_script(label_, script, std::move(done)); });
    if (!value || !*value) {
      ADD_FAILURE() << script << ": " << (value ? value->error() : "no answer");
      return nullptr;
    }
    return json::parse(**value, nullptr, false);
  }

  // Polls `condition` (a script) until it is true, at most `bound`.
  bool wait_until(const std::string& condition, std::chrono::seconds bound = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (eval("!!(" + condition + ")") == json(true)) return true;
      pump(200ms);
    }
    return false;
  }

  std::optional<Picture> snapshot(const fs::path& png) {
    fs::create_directories(png.parent_path());
    const auto saved = on_loop<Result<void>>(
        [this, png](auto done) { webview::save_snapshot_png(label_, png, std::move(done)); });
    if (!saved || !*saved) {
      ADD_FAILURE() << "snapshot: " << (saved ? saved->error() : "no answer");
      return std::nullopt;
    }
    return Picture::load(png);
  }

  // Where an element is drawn, in the snapshot's pixels.
  std::optional<PixelRect> rect_of(const std::string& selector) {
    const json box = eval("(() => { const r = document.querySelector(" + json(selector).dump() +
                          ").getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()");
    if (!box.is_array() || box.size() != 4) return std::nullopt;
    return PixelRect{static_cast<int>(box[0].get<double>()), static_cast<int>(box[1].get<double>()),
                     static_cast<int>(box[2].get<double>() + 0.5),
                     static_cast<int>(box[3].get<double>() + 0.5)};
  }

 private:
  std::string label_;
};

// The fakes program: the fake lobby (anyone may register, cluster "europe")
// and a fake Ollama server.
struct Fakes {
  Fakes() : program(binary_dir() / "peer" / "tests" / "fakes" / "zurera-fake-servers", {}) {
    EXPECT_TRUE(program.wait_for_output("\nllm=", 30s)) << program.err();
    program.read_for(200ms);  // the rest of that line
    lobby = value("lobby=");
    llm = value("llm=");
  }
  std::string value(const std::string& key) const {
    const auto at = program.out().find(key);
    if (at == std::string::npos) return {};
    return program.out().substr(at + key.size(), program.out().find('\n', at) - at - key.size());
  }
  ChildProcess program;
  std::string lobby;
  std::string llm;
};

class DashboardInWebKit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(webview::init_toolkit()) << "run under xvfb-run"; }
};

TEST_F(DashboardInWebKit, SelectsAreReadableIconsAreDrawnAndThePhoneLayoutNamesEveryView) {
  Fakes fakes;
  ASSERT_FALSE(fakes.lobby.empty()) << fakes.program.out();
  TempDir files;
  const fs::path config = files.path() / "client_config.json";
  write_file(config, json{{"lobby_host", fakes.lobby},
                          {"llm_servers", json::array({{{"id", "fake-ollama"},
                                                        {"kind", "ollama"},
                                                        {"url", fakes.llm},
                                                        {"attached", true},
                                                        {"order", 0},
                                                        {"source", "manual"}}})}}
                         .dump());
  PeerRun peer(fakes.lobby, {"ZURERA_CONFIG_PATH=" + config.string()});
  ASSERT_TRUE(peer.wait_ready()) << peer.peer->out() << peer.peer->err();
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port);

  // Setup, step 1: the cluster choice is a select.
  PageWindow window("dashboard", url + "/", 1280, 860);
  const std::string select = "[data-step=\"1\"] select";
  ASSERT_TRUE(window.wait_until("document.querySelector('" + select + "')?.offsetParent"));
  pump(300ms);
  const auto with_text = window.snapshot(artifact("desktop-page-setup.png"));
  window.eval("document.querySelector('" + select + "').style.color = 'transparent'");
  pump(100ms);
  const auto without_text = window.snapshot(artifact("desktop-page-setup-no-text.png"));
  window.eval("document.querySelector('" + select + "').style.color = ''");
  const auto select_rect = window.rect_of(select);
  ASSERT_TRUE(with_text && without_text && select_rect);
  EXPECT_GE(text_contrast(*with_text, *without_text, *select_rect), 4.5)
      << "the select's text is not readable";

  // Set up through the API; the page opens on the dashboard's Clusters view.
  const auto registered =
      raw_http(peer.port, "POST", "/api/client/register", {{"Content-Type", "application/json"}},
               R"({"has_existing_service":false,"terms_accepted":true,"service_name":"webkit",)"
               R"("service_password":"webkit-password","contact_email":"webkit@example.com",)"
               R"("cluster_name":"europe"})");
  ASSERT_EQ(registered.status, 200u) << registered.body;
  window.eval("localStorage.setItem('zurera_dashboard_tab', 'clusters'); location.reload(); true");
  const std::string card = "[data-view=\"clusters\"] [data-cluster]";
  ASSERT_TRUE(
      window.wait_until("document.querySelector('" + card + " button[title=\"Pause jobs\"]')?.offsetParent"));
  pump(300ms);
  const auto clusters = window.snapshot(artifact("desktop-page-clusters.png"));
  ASSERT_TRUE(clusters);
  for (const std::string title : {"Pause jobs", "Disconnect cluster", "Schedule", "Leave cluster"}) {
    const auto rect = window.rect_of(card + " button[title=\"" + title + "\"]");
    ASSERT_TRUE(rect) << title;
    EXPECT_EQ(glyph_shape(*clusters, *rect), GlyphShape::drawing) << title;
  }

  // The phone layout: each view of the narrow sidebar under its whole name.
  PageWindow phone("phone", url + "/?surface=mobile", 390, 844);
  ASSERT_TRUE(phone.wait_until("document.querySelector('[data-view=\"chat\"]')?.offsetParent"));
  pump(300ms);
  phone.snapshot(artifact("desktop-page-phone.png"));
  const json labels = phone.eval(R"((() => [...document.querySelectorAll('nav.sidebar [data-nav]')]
      .filter((item) => item.offsetParent !== null)
      .map((item) => {
        const label = [...item.querySelectorAll('span')].find((s) => s.offsetParent !== null);
        const bar = item.closest('nav').getBoundingClientRect();
        const box = label ? label.getBoundingClientRect() : null;
        const inside = !!box && box.left >= bar.left && box.right <= bar.right && label.scrollWidth <= label.clientWidth;
        return [item.title, label ? label.textContent : '', inside];
      }))())");
  ASSERT_TRUE(labels.is_array()) << labels.dump();
  EXPECT_EQ(labels.size(), 5u) << labels.dump();
  for (const auto& label : labels) {
    EXPECT_EQ(label[1], label[0]) << labels.dump();
    EXPECT_EQ(label[2], true) << label[0] << " does not fit: " << labels.dump();
  }
}

}  // namespace
}  // namespace zurera::test
