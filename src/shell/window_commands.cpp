// The page's window-drag region: a move started from the page, and the double press that maximises.
#include "shell/shell_components.h"

namespace quilvo::shell {

void start_window_drag(GtkWindow* window, const CommandReply& reply) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  GdkSeat* seat = surface ? gdk_display_get_default_seat(gdk_window_get_display(surface)) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer) {
    GdkModifierType buttons{};
    gdk_window_get_device_position(surface, pointer, nullptr, nullptr, &buttons);
    // The message can arrive after the button went up; a move started then would stick to the pointer.
    if (buttons & GDK_BUTTON1_MASK) {
      gint x = 0;
      gint y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    }
  }
  reply.resolve("null");
}

void toggle_maximized(GtkWindow* window, const CommandReply& reply) {
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
  reply.resolve("null");
}

}  // namespace quilvo::shell
