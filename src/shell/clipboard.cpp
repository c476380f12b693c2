// Clipboard text for the page, through GTK's CLIPBOARD selection.
#include <memory>

#include "shell/callback_guard.h"
#include "shell/json_text.h"
#include "shell/shell_components.h"

namespace quilvo::shell {
namespace {

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

}  // namespace

void PageClipboard::write_text(const CommandArgs& args, const CommandReply& reply) {
  const std::string text = args.required_string("text");
  gtk_clipboard_set_text(clipboard(), text.data(), static_cast<gint>(text.size()));
  // Storing at once would wait on a clipboard manager in a nested loop; it happens at exit instead.
  gtk_clipboard_set_can_store(clipboard(), nullptr, 0);
  wrote_text_ = true;
  reply.resolve("null");
}

void PageClipboard::read_text(const CommandReply& reply) {
  gtk_clipboard_request_text(
      clipboard(),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        guard_callback("reading the clipboard", [&] {
          const std::unique_ptr<CommandReply> pending(static_cast<CommandReply*>(data));
          pending->resolve(text ? json_string(text) : "null");
        });
      },
      new CommandReply(reply));
}

void PageClipboard::store_before_exit() {
  if (wrote_text_) gtk_clipboard_store(clipboard());
}

}  // namespace quilvo::shell
