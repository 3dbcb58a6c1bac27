// A window on a page that a loopback server serves: the page loads, scripts
// run in it (their values and their errors), its snapshot shows it; a second
// open of the same label opens nothing; addresses that are not web pages are
// refused, and a page that cannot load reports why.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/core/test_support/closed_port.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/webview/toolkit.hpp"
#include "platform/webview/window.hpp"

namespace zurera::platform::webview {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kPage =
    "<!DOCTYPE html><html><head><title>fixture</title></head>"
    "<body style=\"margin:0;background:#00aa66\"><p id=\"greeting\">hello from the fixture</p></body></html>";

// Runs the toolkit's loop with `start` as its first task, until a task quits
// it; a run that takes longer than a minute ends with status 2.
int run_loop(std::function<void()> start) {
  post_to_main(std::move(start));
  const guint guard = g_timeout_add_seconds(
      60,
      [](gpointer) -> gboolean {
        quit_main_loop(2);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  const int status = run_main_loop();
  g_source_remove(guard);
  return status;
}

class WebviewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_toolkit()) << "run under xvfb-run"; }

  void SetUp() override {
    http::Router router;
    router.get("/", [](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::Response::text(200, std::string(kPage), "text/html; charset=utf-8");
    });
    auto server =
        http::Server::start(runtime_.executor(), {asio::ip::address_v4::loopback(), 0}, std::move(router));
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    url_ = "http://127.0.0.1:" + std::to_string(server_->port()) + "/";
  }

  runtime::Runtime runtime_{1};
  std::optional<http::Server> server_;
  std::string url_;
  test::TempDir dir_;
};

TEST_F(WebviewTest, PageLoadsAndAnswersScriptsAndSnapshots) {
  std::optional<Result<std::string>> loaded;
  std::optional<Result<std::string>> title;
  std::optional<Result<std::string>> thrown;
  std::optional<Result<void>> shot;
  const std::filesystem::path png = dir_ / "page.png";
  const int status = run_loop([&] {
    ASSERT_TRUE(
        open_window({.label = "page", .title = "fixture window", .url = url_, .width = 640, .height = 480}));
    when_page_loaded("page", [&](Result<std::string> uri) {
      loaded = uri;
      evaluate_script("page", "document.getElementById('greeting').textContent",
                      [&](Result<std::string> value) {
                        title = value;
                        evaluate_script("page", "throw new Error('boom')", [&](Result<std::string> error) {
                          thrown = error;
                          save_snapshot_png("page", png, [&](Result<void> saved) {
                            shot = saved;
                            quit_main_loop(0);
                          });
                        });
                      });
    });
  });
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? loaded->error() : "no load");
  EXPECT_EQ(**loaded, url_);
  ASSERT_TRUE(title && *title) << (title ? title->error() : "no value");
  EXPECT_EQ(**title, "\"hello from the fixture\"");
  ASSERT_TRUE(thrown);
  ASSERT_FALSE(*thrown);
  EXPECT_NE(thrown->error().find("boom"), std::string::npos) << thrown->error();
  ASSERT_TRUE(shot && *shot) << (shot ? shot->error() : "no snapshot");

  // The snapshot shows the page: its background fills the window.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  ASSERT_NE(pixbuf, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 640);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 480);
  const guchar* pixel = gdk_pixbuf_get_pixels(pixbuf) + 400 * gdk_pixbuf_get_rowstride(pixbuf) +
                        320 * gdk_pixbuf_get_n_channels(pixbuf);
  EXPECT_EQ(pixel[0], 0x00);
  EXPECT_EQ(pixel[1], 0xaa);
  EXPECT_EQ(pixel[2], 0x66);
  g_object_unref(pixbuf);

  // A window of that label exists: a second open changes nothing.
  EXPECT_TRUE(open_window({.label = "page", .title = "other", .url = "http://127.0.0.1:1/"}));
  EXPECT_TRUE(has_window("page"));
}

TEST_F(WebviewTest, AddressesThatAreNotWebPagesAreRefusedAndFailedLoadsSayWhy) {
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "127.0.0.1:8080"}) {
    auto opened = open_window({.label = "refused", .title = "x", .url = url});
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error(), std::string("invalid URL: ") + url);
    EXPECT_FALSE(has_window("refused"));
  }

  const zurera::test::ClosedPort closed;
  const std::uint16_t closed_port = closed.port();
  std::optional<Result<std::string>> loaded;
  const int status = run_loop([&] {
    ASSERT_TRUE(open_window(
        {.label = "gone", .title = "x", .url = "http://127.0.0.1:" + std::to_string(closed_port)}));
    when_page_loaded("gone", [&](Result<std::string> uri) {
      loaded = uri;
      quit_main_loop(0);
    });
  });
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(loaded);
  ASSERT_FALSE(*loaded);
  EXPECT_NE(loaded->error().find(std::to_string(closed_port)), std::string::npos) << loaded->error();

  // Page commands on a window that does not exist fail at once.
  std::optional<Result<std::string>> missing;
  evaluate_script("nowhere", "1", [&](Result<std::string> value) { missing = value; });
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace zurera::platform::webview
