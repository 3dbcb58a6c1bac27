/*
 * Wraps one GLib main loop on the default context. The loop pointer, the exit status and the
 * pending quit live in a single static state that the run and quit functions share without a lock,
 * so both belong on the toolkit's thread. Work from elsewhere arrives as heap-allocated tasks, and
 * termination signals end in the same quit path.
 */
#include "platform/webview/toolkit.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <string>

namespace zurera::platform::webview {

namespace {

struct LoopState {
  GMainLoop* loop = nullptr;
  int status = 0;
  bool quit_asked = false;
};

LoopState& loop_state() {
  static LoopState state;
  return state;
}

gboolean run_posted(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

gboolean on_termination_signal(gpointer) {
  quit_main_loop(0);
  // Keeps the handler installed, so a later signal is caught too.
  return G_SOURCE_CONTINUE;
}

}  // namespace

Result<void> init_toolkit() {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(std::string("cannot open display '") + (display ? display : "") + "'");
  }
  return {};
}

int run_main_loop() {
  LoopState& state = loop_state();
  // After quit_main_loop(2) with no loop running, the next run skips the loop and returns 2.
  if (!state.quit_asked) {
    state.loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(state.loop);
    g_main_loop_unref(state.loop);
    state.loop = nullptr;
  }
  state.quit_asked = false;  // the quit is used up: the loop may run again
  return state.status;
}

void quit_main_loop(int status) {
  LoopState& state = loop_state();
  if (state.quit_asked) return;  // the first quit decides the status
  state.quit_asked = true;
  state.status = status;
  if (state.loop) g_main_loop_quit(state.loop);
}

void post_to_main(std::function<void()> task) {
  auto* posted = new std::function<void()>(std::move(task));
  // GLib calls free_posted once the task has run. If the caller already owns the default context,
  // the task runs before this call returns.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, posted, free_posted);
}

void quit_on_termination_signals() {
  g_unix_signal_add(SIGINT, on_termination_signal, nullptr);
  g_unix_signal_add(SIGTERM, on_termination_signal, nullptr);
}

}  // namespace zurera::platform::webview
