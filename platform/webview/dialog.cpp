/*
 * Builds a GTK message box from a title, a text and a kind, and blocks in GTK's nested loop until
 * it is answered.
 */
#include "platform/webview/dialog.hpp"

#include <gtk/gtk.h>

#include <string>

namespace zurera::platform::webview {

namespace {

GtkMessageType message_type(DialogKind kind) {
  switch (kind) {
    case DialogKind::info:
      return GTK_MESSAGE_INFO;
    case DialogKind::warning:
      return GTK_MESSAGE_WARNING;
    case DialogKind::error:
      return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_OTHER;
}

}  // namespace

void show_message_dialog(std::string_view title, std::string_view text, DialogKind kind) {
  // A string_view need not end in a zero byte, which GTK's C strings require, so both views are
  // copied.
  const std::string title_text(title);
  const std::string body(text);
  // "%s": the text is shown as it is, never read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(kind), GTK_BUTTONS_OK,
                                             "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title_text.c_str());
  // The response is ignored; the dialog outlives the run, so it is destroyed explicitly.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace zurera::platform::webview
