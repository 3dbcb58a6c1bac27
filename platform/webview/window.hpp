#pragma once
// Windows that show one web page each (WebKitGTK), found by their label, and
// the commands a program runs on such a page: wait for its load, evaluate a
// script, save a snapshot. Pages get no way to call into the program. Every
// function here runs on the toolkit's thread; callbacks come later on it.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace zurera::platform::webview {

struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;
  int width = 800;  // inner size
  int height = 600;
};

// Opens and shows a window loading spec.url, unless a window with the same
// label exists: then nothing happens (it is neither focused nor reloaded).
// Fails when the address is not an http or https URL.
Result<void> open_window(const WindowSpec& spec);
bool has_window(std::string_view label);

// When on, the loop ends with status 0 once the last open window has closed.
void quit_when_last_window_closes(bool on);

// Once the window's page has finished loading: the page's address, or the
// load's error. At once when it already has. Fails at once without the window.
void when_page_loaded(std::string_view label, std::function<void(Result<std::string>)> done);

// Runs `script` in the page; its completion value as JSON text.
void evaluate_script(std::string_view label, const std::string& script,
                     std::function<void(Result<std::string>)> done);

// Writes what the window shows of its page to a PNG file.
void save_snapshot_png(std::string_view label, const std::filesystem::path& path,
                       std::function<void(Result<void>)> done);

}  // namespace zurera::platform::webview
