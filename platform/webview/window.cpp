/*
 * Keeps a registry of labelled windows, each with a WebKit view and the state of its latest load.
 * Opening a window connects signals that carry a raw pointer to its PageWindow; load events update
 * that record and release the callbacks waiting on it, and destruction removes it from the
 * registry. Scripts and snapshots are asynchronous: a heap-allocated call record carries the
 * callback to a completion function, which takes ownership and reports one result. The registry
 * has no lock, so everything stays on the toolkit's thread.
 */
#include "platform/webview/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/webview/toolkit.hpp"

namespace zurera::platform::webview {

namespace {

using LoadWaiter = std::function<void(Result<std::string>)>;

// Held through a unique_ptr so that its address stays fixed: the view's signal handlers keep a raw
// pointer to it until on_destroy disconnects them.
struct PageWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The last finished load: its address or its error; none while loading.
  std::optional<Result<std::string>> loaded;
  std::optional<std::string> load_error;  // of the load under way
  std::vector<LoadWaiter> waiting;
};

struct Registry {
  // The transparent comparator lets find() look up a string_view without building a string.
  std::map<std::string, std::unique_ptr<PageWindow>, std::less<>> windows;
  bool quit_when_empty = false;
};

Registry& registry() {
  static Registry windows;
  return windows;
}

PageWindow* find(std::string_view label) {
  auto& windows = registry().windows;
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

Result<PageWindow*> named(std::string_view label) {
  if (PageWindow* page = find(label)) return page;
  return fail("no window '" + std::string(label) + "'");
}

// Takes ownership of the error and copies its message before freeing it; null gives a generic
// text.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* page = static_cast<PageWindow*>(data);
  // A new load, such as a followed link, forgets the previous outcome, so when_page_loaded() waits
  // again instead of answering with the old address.
  if (event == WEBKIT_LOAD_STARTED) {
    page->loaded.reset();
    page->load_error.reset();
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  // WebKit also reports a failed load as finished, after load-failed; the error stored there tells
  // the two outcomes apart.
  if (page->load_error) {
    page->loaded = fail(*page->load_error);
  } else {
    const char* uri = webkit_web_view_get_uri(view);
    page->loaded = std::string(uri ? uri : "");
  }
  // A waiter may open or close windows: run them from a list of their own.
  auto waiting = std::exchange(page->waiting, {});
  // Copied because a callback may close this window and free the page; the loop below touches only
  // locals.
  const Result<std::string> outcome = *page->loaded;
  for (auto& done : waiting) done(outcome);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* page = static_cast<PageWindow*>(data);
  page->load_error = std::string(uri ? uri : "") + ": " + (error ? error->message : "load failed");
  // FALSE lets WebKit's own failure handling run as well.
  return FALSE;
}

void on_destroy(GtkWidget* window, gpointer) {
  auto& reg = registry();
  for (auto it = reg.windows.begin(); it != reg.windows.end(); ++it) {
    if (it->second->window != window) continue;
    // The entry leaves the map before the callbacks run, so they find the label free and cannot
    // add to the list being walked. The local pointer keeps the page alive until they are done.
    std::unique_ptr<PageWindow> page = std::move(it->second);
    reg.windows.erase(it);
    g_signal_handlers_disconnect_by_data(page->view, page.get());
    for (auto& done : page->waiting) done(fail("the window was closed"));
    break;
  }
  // Checked after the callbacks: if one of them opens a new window, the registry is not empty and
  // the loop goes on.
  if (reg.windows.empty() && reg.quit_when_empty) quit_main_loop(0);
}

struct ScriptCall {
  std::function<void(Result<std::string>)> done;
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // A script that throws ends here, with the exception's message in the error.
  if (!value) {
    call->done(fail("script: " + take_error(error)));
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  // A value with no JSON form, such as undefined, gives null here. A string keeps its JSON quotes:
  // hello becomes "hello", quotes included.
  std::string text = json ? json : "undefined";
  g_free(json);
  g_object_unref(value);
  call->done(std::move(text));
}

struct SnapshotCall {
  std::filesystem::path path;
  std::function<void(Result<void>)> done;
};

void on_snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    call->done(fail("snapshot: " + take_error(error)));
    return;
  }
  const cairo_status_t written = cairo_surface_write_to_png(surface, call->path.c_str());
  // Released before the status is checked, so both outcomes free the surface.
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) {
    call->done(fail("snapshot: " + call->path.string() + ": " + cairo_status_to_string(written)));
    return;
  }
  call->done({});
}

}  // namespace

Result<void> open_window(const WindowSpec& spec) {
  // Comes before the address check, so a label already in use succeeds whatever URL the spec
  // holds.
  if (find(spec.label)) return {};
  if (!spec.url.starts_with("http://") && !spec.url.starts_with("https://")) {
    return fail("invalid URL: " + spec.url);
  }
  auto page = std::make_unique<PageWindow>();
  page->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(page->window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(page->window), spec.width, spec.height);
  page->view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(page->window), GTK_WIDGET(page->view));
  g_signal_connect(page->view, "load-changed", G_CALLBACK(on_load_changed), page.get());
  g_signal_connect(page->view, "load-failed", G_CALLBACK(on_load_failed), page.get());
  g_signal_connect(page->window, "destroy", G_CALLBACK(on_destroy), nullptr);
  webkit_web_view_load_uri(page->view, spec.url.c_str());
  gtk_widget_show_all(page->window);
  // Moving the unique_ptr leaves the PageWindow where it is, so the pointers given to the signals
  // above stay valid.
  registry().windows.emplace(spec.label, std::move(page));
  return {};
}

bool has_window(std::string_view label) {
  return find(label) != nullptr;
}

void quit_when_last_window_closes(bool on) {
  // Takes effect at the next window's destruction; switching it on with no window open does not
  // end the loop.
  registry().quit_when_empty = on;
}

void when_page_loaded(std::string_view label, std::function<void(Result<std::string>)> done) {
  auto page = named(label);
  if (!page) return done(fail(page.error()));
  // Here the callback runs before this function returns, as it does for an unknown label.
  // Otherwise it is queued, and callbacks run in the order they were added.
  if ((*page)->loaded) return done(*(*page)->loaded);
  (*page)->waiting.push_back(std::move(done));
}

void evaluate_script(std::string_view label, const std::string& script,
                     std::function<void(Result<std::string>)> done) {
  auto page = named(label);
  if (!page) return done(fail(page.error()));
  // The explicit length spares WebKit from looking for a terminating zero. on_script_done frees
  // the ScriptCall.
  webkit_web_view_evaluate_javascript((*page)->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, on_script_done,
                                      new ScriptCall{std::move(done)});
}

void save_snapshot_png(std::string_view label, const std::filesystem::path& path,
                       std::function<void(Result<void>)> done) {
  auto page = named(label);
  if (!page) return done(fail(page.error()));
  // Captures only the visible part of the page, not what would need scrolling; the path is copied
  // into the record because the write happens later.
  webkit_web_view_get_snapshot((*page)->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               nullptr, on_snapshot_done, new SnapshotCall{path, std::move(done)});
}

}  // namespace zurera::platform::webview
