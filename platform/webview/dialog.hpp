#pragma once
// Native message dialogs. Toolkit thread.
#include <string_view>

namespace zurera::platform::webview {

enum class DialogKind { info, warning, error };

// Shows a modal message dialog with one OK button and returns once the user
// has dismissed it (by the button, Escape or the window's close button). The
// toolkit's loop keeps running meanwhile, nested.
void show_message_dialog(std::string_view title, std::string_view text, DialogKind kind);

}  // namespace zurera::platform::webview
