#include <webkit2/webkit2.h>

#include "shell/callback_guard.h"
#include "shell/command_bridge.h"
#include "shell/first_state.h"
#include "shell/page_assets.h"
#include "shell/page_policies.h"
#include "shell/page_scheme.h"
#include "shell/shell.h"
#include "shell/window_icon.h"

namespace quilvo::shell {
namespace {

#ifdef NDEBUG
constexpr gboolean kDebugBuild = FALSE;
#else
constexpr gboolean kDebugBuild = TRUE;
#endif

// The pixels are the program's own, rendered when it was built: the pixbuf only points at them.
void set_window_icon(GtkWindow* window) {
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(kWindowIconRgba, GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                                             kWindowIconSize, kWindowIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
}

// The page's background (styles.css: --background, oklch(0.145 0 0), which is sRGB #0a0a0a). The window
// and the view show it from their first frame, before the web process has painted anything: without it
// the window opens in the GTK theme's colour, then WebKit's white, for as long as the page takes.
constexpr GdkRGBA kPageBackground{10 / 255.0, 10 / 255.0, 10 / 255.0, 1.0};

void paint_page_background_first(GtkWindow* window, WebKitWebView* view) {
  webkit_web_view_set_background_color(view, &kPageBackground);
  // The window's own background shows before the view has its size and between the view's frames;
  // only this window's style changes, never the theme's.
  GtkCssProvider* css = gtk_css_provider_new();
  gchar* colour = gdk_rgba_to_string(&kPageBackground);
  gchar* rule = g_strdup_printf("window { background-color: %s; }", colour);
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  g_free(rule);
  g_free(colour);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // Between the window being mapped and GTK's first paint (a few hundred milliseconds on a busy
  // machine) the display server fills the window itself: with this colour, not black or what lay
  // beneath. GTK 3 offers no other way to give it one.
  gtk_widget_realize(GTK_WIDGET(window));
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_rgba(gtk_widget_get_window(GTK_WIDGET(window)), &kPageBackground);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

WebKitSettings* page_settings() {
  WebKitSettings* settings = webkit_settings_new();
  // The page is plain 2D. Painted on the CPU it needs no GL context: about 190 MB less memory in all,
  // and on a machine without a GPU (a VM, a remote desktop) no software GL compositing, which cost
  // the web process four cores with twenty running downloads (bench/README.md).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_object_set(settings, "enable-developer-extras", kDebugBuild, "enable-write-console-messages-to-stdout", kDebugBuild,
               "javascript-can-open-windows-automatically", FALSE, "javascript-can-access-clipboard", FALSE,
               "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
               "enable-back-forward-navigation-gestures", FALSE, "enable-html5-local-storage", TRUE,
               "enable-page-cache", FALSE, "default-charset", "utf-8", nullptr);
  return settings;
}

}  // namespace

struct Shell::Parts {
  explicit Parts(ShellBackend& b) : backend(b), first_state(std::make_shared<FirstStateSupply>(b, kFirstStateWait)) {}
  ShellBackend& backend;
  // Shared with the page scheme, which the web context may keep past the shell.
  std::shared_ptr<FirstStateSupply> first_state;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::unique_ptr<CommandBridge> bridge;

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    guard_callback("saving before the window closes", [&] { static_cast<Parts*>(data)->backend.exit_save(); });
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* parts = static_cast<Parts*>(data);
    parts->window = nullptr;
    parts->view = nullptr;
    parts->bridge->detach();
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* parts = static_cast<Parts*>(data);
    // The state for the document the load will ask for, asked as it starts: the answer is then in
    // when the document is asked for, or on its way.
    if (event == WEBKIT_LOAD_STARTED) guard_callback("serving the page", [&] { parts->first_state->ask_early(); });
    if (event != WEBKIT_LOAD_COMMITTED) return;
    parts->bridge->page_replaced();
    // Any document at all, the page's or WebKit's error page, is shown (see the constructor). The
    // window found nothing to focus when it was mapped: the keyboard goes to the page without a click.
    gtk_widget_set_child_visible(GTK_WIDGET(view), TRUE);
    if (parts->window && !gtk_window_get_focus(parts->window)) gtk_widget_grab_focus(GTK_WIDGET(view));
  }
};

Shell::Shell(ShellBackend& backend) : parts_(std::make_unique<Parts>(backend)) {
  Parts& p = *parts_;
  // The page has one dark theme: GTK's own pieces over it (a <select>'s popup, the file chooser
  // when no portal draws it, menus) take the theme's dark variant instead of light boxes on it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  p.context = webkit_web_context_new();
  // One page, no history to go back to: keep as little as possible in memory.
  webkit_web_context_set_cache_model(p.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(p.context, [supply = p.first_state](FirstStateDone done) { supply->serve(std::move(done)); });
  p.content = webkit_user_content_manager_new();
  WebKitSettings* settings = page_settings();
  p.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", p.context, "user-content-manager",
                                        p.content, "settings", settings, nullptr));
  g_object_unref(settings);

  p.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(p.window, kWindowTitle);
  gtk_window_set_role(p.window, "main");
  gtk_window_set_default_size(p.window, kWindowWidth, kWindowHeight);
  GdkGeometry minimum{};
  minimum.min_width = kMinWindowWidth;
  minimum.min_height = kMinWindowHeight;
  gtk_window_set_geometry_hints(p.window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(p.window, GTK_WIN_POS_CENTER);
  set_window_icon(p.window);
  paint_page_background_first(p.window, p.view);
  // The view gets its size with the window but is mapped only once a document commits. Mapped from the
  // start, WebKit paints the empty document it starts with, a frame the size of the window that this
  // thread takes in and draws just as the web process asks it for the page's document, which then
  // waits 20 to 40 ms. Mapped at the commit, WebKit holds this thread from then until the page's
  // first frame, a time in which the page needs nothing of it but what the document brings (its
  // own calls are answered after that frame). The window's background is the page's colour meanwhile.
  // bench/README.md has the figures. A box holds the view because a window maps its child even when
  // told not to; a box does as told and still gives it its size.
  GtkWidget* holder = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_child_visible(GTK_WIDGET(p.view), FALSE);
  gtk_box_pack_start(GTK_BOX(holder), GTK_WIDGET(p.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(p.window), holder);

  p.bridge = std::make_unique<CommandBridge>(p.window, p.view, p.content, backend);
  install_page_policies(p.view);
  g_signal_connect(p.view, "load-changed", G_CALLBACK(&Parts::on_load_changed), &p);
  g_signal_connect(p.window, "delete-event", G_CALLBACK(&Parts::on_delete), &p);
  g_signal_connect(p.window, "destroy", G_CALLBACK(&Parts::on_destroy), &p);
  // The page first: its web process takes a few hundred milliseconds to start, time in which this
  // thread starts the backend (reading settings and history) and maps the window. The page cannot
  // call anything before the main loop runs.
  webkit_web_view_load_uri(p.view, std::string(kStartPage).c_str());
  // Worked out once, now rather than when the document is asked for (and failing as it would then).
  guard_callback("serving the page", [] { static_cast<void>(page_content_security_policy()); });
  backend.attach_events(p.bridge->events());
  gtk_widget_show_all(GTK_WIDGET(p.window));
  gtk_window_present(p.window);
}

Shell::~Shell() {
  Parts& p = *parts_;
  if (p.window) {
    g_signal_handlers_disconnect_by_data(p.window, &p);
    g_signal_handlers_disconnect_by_data(p.view, &p);
    gtk_widget_destroy(GTK_WIDGET(p.window));
  }
  p.bridge.reset();
  g_object_unref(p.content);
  g_object_unref(p.context);
}

GtkWindow* Shell::window() const { return parts_->window; }
WebKitWebView* Shell::web_view() const { return parts_->view; }

void Shell::request_close() {
  if (parts_->window) gtk_window_close(parts_->window);
}

void Shell::store_clipboard_before_exit() { parts_->bridge->store_clipboard_before_exit(); }

}  // namespace quilvo::shell
