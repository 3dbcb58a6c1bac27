#pragma once
// The window toolkit (GTK 3) and its loop. The thread that calls
// init_toolkit() is the toolkit's thread for the rest of the process: every
// window and dialog call is made there; other threads reach it through
// post_to_main().
#include <functional>

#include "platform/core/result.hpp"

namespace zurera::platform::webview {

// Opens the display and readies the toolkit. Fails (naming the display) when
// no display can be opened. Call once, before any other thread that reads the
// environment exists: the toolkit reads it here.
Result<void> init_toolkit();

// Runs the loop until quit_main_loop(); returns the status given there. A quit
// asked before the loop runs ends it at once. Each quit ends one run.
int run_main_loop();

// Ends run_main_loop() with `status`; the first quit of a run decides it.
// Toolkit thread.
void quit_main_loop(int status);

// Runs `task` on the toolkit's thread, in the loop (also inside a dialog's
// nested loop). Any thread.
void post_to_main(std::function<void()> task);

// SIGINT and SIGTERM end the loop with status 0, handled on the toolkit's
// thread instead of killing the process.
void quit_on_termination_signals();

}  // namespace zurera::platform::webview
