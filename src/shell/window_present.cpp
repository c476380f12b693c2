// Bringing the window to the front for a later start of the program. Its own file: the X11 and
// Wayland headers stay out of the rest of the shell.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "shell/shell.h"

namespace quilvo::shell {

// As GtkApplication does for an activation: the display takes the launch's startup id (on X11 that
// also gives it the launch's time, from the id's "_TIME" part), the window is presented, and the
// launch's startup notification is completed, since the later start shows no window of its own.
bool present_window(GtkWindow* window, const std::string& token) {
  if (!window) return false;
  GtkWidget* widget = GTK_WIDGET(window);
  GdkDisplay* display = gtk_widget_get_display(widget);
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    if (!token.empty()) {
      gdk_x11_display_set_startup_notification_id(display, token.c_str());
      time = gdk_x11_display_get_user_time(display);
    }
    // No launch time (a start from a terminal): the request is a user's start of the program just
    // now, so the X server's present time, which a window manager's focus-stealing prevention
    // accepts. GDK_CURRENT_TIME would stand for the last input this window saw, maybe long ago.
    if (time == GDK_CURRENT_TIME && gtk_widget_get_realized(widget)) {
      time = gdk_x11_get_server_time(gtk_widget_get_window(widget));
    }
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  // The token becomes the xdg-activation token of the focus request that presenting makes.
  if (GDK_IS_WAYLAND_DISPLAY(display) && !token.empty()) {
    gdk_wayland_display_set_startup_notification_id(display, token.c_str());
  }
#endif
  gtk_window_present_with_time(window, time);
  if (!token.empty()) gdk_display_notify_startup_complete(display, token.c_str());
  return true;
}

}  // namespace quilvo::shell
