// zurera-desktop as a user meets it, on a virtual X display: the main window
// on the peer core's dashboard once its health route answers, and the error
// dialog with exit status 1 when the core cannot start or the settings cannot
// be read. Screenshots go to <build>/test-artifacts/.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tests/free_port.hpp"
#include "desktop/tests/x11_windows.hpp"
#include "platform/core/test_support/child_process.hpp"
#include "platform/core/test_support/temp_dir.hpp"

namespace zurera::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path desktop_program() {
  const char* path = std::getenv("ZURERA_DESKTOP_BIN");
  return path ? fs::path(path) : binary_dir() / "desktop" / "zurera-desktop";
}

fs::path artifact(const std::string& name) {
  return binary_dir() / "test-artifacts" / name;
}

bool is_main_window(const XWindow& window) {
  return window.title == "zureRA" && window.width == 1280 && window.height == 860;
}
bool is_dialog(const XWindow& window) {
  return window.title == "zureRA" && !is_main_window(window);
}

// A user's home for one run: the settings file in the application directory
// and a lobby address where nothing listens (the core starts without one).
class DesktopRun : public ::testing::Test {
 protected:
  fs::path app_dir() const { return home_.path() / "config" / "com.zurera.app"; }
  void write_settings(const std::string& text) {
    fs::create_directories(app_dir());
    write_file(app_dir() / "desktop_settings.json", text);
  }
  void write_settings_for(std::uint16_t port) {
    write_settings(R"({"lobby_host":"127.0.0.1:)" + std::to_string(free_loopback_port()) +
                   R"(","proxy_port":)" + std::to_string(port) + "}");
  }
  std::unique_ptr<ChildProcess> start_desktop() {
    const fs::path home = home_.path();
    return std::make_unique<ChildProcess>(
        desktop_program(), std::vector<std::string>{},
        std::vector<std::string>{
            "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
            "ZURERA_GPU_PROBE=off",
            "ZURERA_LOBBY_HOST=", "ZURERA_PROXY_PORT=", "ZURERA_CONFIG_PATH=", "ZURERA_TX_DB_PATH="});
  }

  // The error dialog is up with nothing else; the user closes it; the program ends with status 1.
  void expect_dialog_then_status_one(ChildProcess& desktop, const std::string& shot) {
    auto dialog = screen_.wait_for_window(is_dialog, 20s);
    ASSERT_TRUE(dialog) << desktop.err();
    EXPECT_FALSE(screen_.wait_for_window(is_main_window, 0ms));
    // The dialog has painted its text by the time it shows more than one colour.
    for (int i = 0; i < 50 && screen_.distinct_colours(*dialog) < 2; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(screen_.save_png(*dialog, artifact(shot)));
    EXPECT_FALSE(desktop.wait(500ms)) << "the program must wait for the dialog to be dismissed";
    screen_.request_close(*dialog);
    EXPECT_EQ(desktop.wait(30s), 1) << desktop.err();
  }

  // Starts the program on a free port and waits for its main window on the dashboard.
  struct Running {
    std::unique_ptr<ChildProcess> desktop;
    XWindow window;
    std::uint16_t port = 0;
  };
  std::optional<Running> start_until_main_window() {
    Running run;
    run.port = free_loopback_port();
    write_settings_for(run.port);
    run.desktop = start_desktop();
    // The window's page asked the in-process core for the dashboard.
    EXPECT_TRUE(run.desktop->wait_for_output("request GET / status=200", 90s))
        << run.desktop->out() << run.desktop->err();
    auto window = screen_.wait_for_window(is_main_window, 20s);
    EXPECT_TRUE(window) << run.desktop->err();
    if (!window) return std::nullopt;
    run.window = *window;
    return run;
  }

  // The program ended with status 0, said no error, and freed the core's port.
  static void expect_clean_end(ChildProcess& desktop, std::uint16_t port) {
    EXPECT_EQ(desktop.wait(60s), 0) << desktop.err();
    EXPECT_EQ(desktop.err().find("zureRA error"), std::string::npos) << desktop.err();
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code refused;
    socket.connect({asio::ip::address_v4::loopback(), port}, refused);
    EXPECT_TRUE(refused);
  }

  TempDir home_;
  XScreen screen_;
};

TEST_F(DesktopRun, MainWindowShowsTheDashboardAfterHealthAndSigtermEndsTheProgramCleanly) {
  auto run = start_until_main_window();
  ASSERT_TRUE(run);
  for (int i = 0; i < 100 && screen_.distinct_colours(run->window) < 2; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_GE(screen_.distinct_colours(run->window), 2u) << "the window shows nothing";
  EXPECT_TRUE(screen_.save_png(run->window, artifact("desktop-main-window.png")));

  // The core took its files from the application directory.
  EXPECT_TRUE(fs::exists(app_dir() / "zurera_transactions.db"));
  EXPECT_FALSE(fs::exists(home_.path() / "zurera_transactions.db"));

  run->desktop->signal(SIGTERM);
  expect_clean_end(*run->desktop, run->port);
}

TEST_F(DesktopRun, ClosingTheMainWindowEndsTheProgramCleanly) {
  auto run = start_until_main_window();
  ASSERT_TRUE(run);
  screen_.request_close(run->window);
  expect_clean_end(*run->desktop, run->port);
}

TEST_F(DesktopRun, CoreThatCannotTakeItsPortEndsWithTheErrorDialogAndStatusOne) {
  // Another program holds the port and never answers.
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = taken.local_endpoint().port();
  write_settings_for(port);
  auto desktop = start_desktop();

  ASSERT_TRUE(desktop->wait_for_error_output("zureRA error: Failed to start zureRA client:\n", 90s))
      << desktop->out() << desktop->err();
  EXPECT_NE(desktop->err().find("Client error: "), std::string::npos) << desktop->err();
  // The error names the port and how to choose another.
  EXPECT_NE(desktop->err().find("(port " + std::to_string(port) +
                                " on 127.0.0.1; choose another with the PORT "
                                "argument, ZURERA_PROXY_PORT or the desktop's proxy_port)"),
            std::string::npos)
      << desktop->err();
  expect_dialog_then_status_one(*desktop, "desktop-start-failed-dialog.png");
}

TEST_F(DesktopRun, SettingsThatDoNotParseEndWithTheSettingsDialogAndStatusOne) {
  write_settings("{\"proxy_port\": \"not a port\"}");
  auto desktop = start_desktop();
  const std::string line = "zureRA error: Failed to load desktop settings:\nparse " +
                           (app_dir() / "desktop_settings.json").string() + "\n";
  ASSERT_TRUE(desktop->wait_for_error_output(line, 30s)) << desktop->err();
  expect_dialog_then_status_one(*desktop, "desktop-settings-dialog.png");
}

}  // namespace
}  // namespace zurera::test
