#include "desktop/tests/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

namespace zurera::test {

namespace {

std::string window_title(Display* display, Window window) {
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
      title = name;
      XFree(name);
    }
  }
  return title;
}

// The window's pixels as 8-bit RGB rows.
std::vector<unsigned char> window_rgb(Display* display, const XWindow& window) {
  XImage* image = XGetImage(display, window.id, 0, 0, static_cast<unsigned>(window.width),
                            static_cast<unsigned>(window.height), AllPlanes, ZPixmap);
  if (!image) return {};
  std::vector<unsigned char> rgb;
  rgb.reserve(static_cast<std::size_t>(window.width) * static_cast<std::size_t>(window.height) * 3);
  for (int y = 0; y < window.height; ++y) {
    for (int x = 0; x < window.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      rgb.push_back(static_cast<unsigned char>((pixel & image->red_mask) >> 16));
      rgb.push_back(static_cast<unsigned char>((pixel & image->green_mask) >> 8));
      rgb.push_back(static_cast<unsigned char>(pixel & image->blue_mask));
    }
  }
  XDestroyImage(image);
  return rgb;
}

}  // namespace

// Opening the virtual display failed once in a full test run beside a load,
// while it served the tests just before and after: it is asked again for a
// few seconds before the test gives up.
XScreen::XScreen() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(display_ = XOpenDisplay(nullptr)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!display_) throw std::runtime_error("cannot open the X display (run the test under xvfb-run)");
}

XScreen::~XScreen() {
  XCloseDisplay(display_);
}

std::vector<XWindow> XScreen::windows() {
  std::vector<XWindow> found;
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count))
    return found;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable)
      continue;
    found.push_back({children[i], window_title(display_, children[i]), attributes.width, attributes.height});
  }
  if (children) XFree(children);
  return found;
}

std::optional<XWindow> XScreen::wait_for_window(const std::function<bool(const XWindow&)>& match,
                                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const XWindow& window : windows()) {
      if (match(window)) return window;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::size_t XScreen::distinct_colours(const XWindow& window) {
  const auto rgb = window_rgb(display_, window);
  std::set<unsigned long> colours;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    colours.insert((static_cast<unsigned long>(rgb[i]) << 16) |
                   (static_cast<unsigned long>(rgb[i + 1]) << 8) | rgb[i + 2]);
  }
  return colours.size();
}

bool XScreen::save_png(const XWindow& window, const std::filesystem::path& path) {
  auto rgb = window_rgb(display_, window);
  if (rgb.empty()) return false;
  std::filesystem::create_directories(path.parent_path());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, window.width,
                                               window.height, window.width * 3, nullptr, nullptr);
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

void XScreen::request_close(const XWindow& window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window.id;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window.id, False, NoEventMask, &event);
  XFlush(display_);
}

}  // namespace zurera::test
