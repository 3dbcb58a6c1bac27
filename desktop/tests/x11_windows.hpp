#pragma once
// The top-level windows of the test's X display (a virtual one, with no window
// manager) as a user would meet them: their titles and sizes, what they show,
// and the close request a window manager sends when the user closes one.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace zurera::test {

struct XWindow {
  unsigned long id = 0;
  std::string title;
  int width = 0;
  int height = 0;
};

class XScreen {
 public:
  // Opens $DISPLAY; throws std::runtime_error when there is none.
  XScreen();
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;

  // The mapped top-level windows.
  std::vector<XWindow> windows();
  // The first mapped top-level window that `match` accepts, polled until `timeout`.
  std::optional<XWindow> wait_for_window(const std::function<bool(const XWindow&)>& match,
                                         std::chrono::milliseconds timeout);

  // The number of distinct colours the window shows (1 for a blank window).
  std::size_t distinct_colours(const XWindow& window);
  // What the window shows, as a PNG file.
  bool save_png(const XWindow& window, const std::filesystem::path& path);

  // Asks the window's program to close it (WM_DELETE_WINDOW).
  void request_close(const XWindow& window);

 private:
  _XDisplay* display_ = nullptr;
};

}  // namespace zurera::test
