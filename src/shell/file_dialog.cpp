// The page's folder and file picker. GtkFileChooserNative shows the desktop's portal dialog when
// there is one and GTK's own otherwise; it is answered from its "response" signal, never from a
// nested loop (gtk_dialog_run would keep the main loop spinning inside a command, and a close request
// arriving then would run the exit save under it).
#include <memory>

#include "shell/callback_guard.h"
#include "shell/json_text.h"
#include "shell/shell_components.h"

namespace quilvo::shell {
namespace {

struct OpenDialog {
  GtkFileChooserNative* chooser;
  CommandReply reply;
  bool multiple;
};

std::string chosen_paths(GtkFileChooser* chooser, bool multiple) {
  if (!multiple) {
    gchar* path = gtk_file_chooser_get_filename(chooser);
    if (!path) return "null";
    std::string answer = json_string(path);
    g_free(path);
    return answer;
  }
  nlohmann::json paths = nlohmann::json::array();
  GSList* list = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = list; item; item = item->next) paths.push_back(static_cast<const char*>(item->data));
  g_slist_free_full(list, g_free);
  return json_text(paths);
}

void on_response(GtkNativeDialog*, gint response, gpointer data) {
  guard_callback("answering the file dialog", [&] {
    const std::unique_ptr<OpenDialog> dialog(static_cast<OpenDialog*>(data));
    dialog->reply.resolve(
        response == GTK_RESPONSE_ACCEPT ? chosen_paths(GTK_FILE_CHOOSER(dialog->chooser), dialog->multiple) : "null");
    g_object_unref(dialog->chooser);
  });
}

}  // namespace

void open_file_dialog(GtkWindow* parent, const CommandArgs& args, const CommandReply& reply) {
  const nlohmann::json& options = args.required("options");
  if (!options.is_object()) args.wrong_type("options", options, "an object of dialog options");
  const bool directory = args.member_bool(options, "options", "directory").value_or(false);
  const bool multiple = args.member_bool(options, "options", "multiple").value_or(false);
  const bool create_folders = args.member_bool(options, "options", "canCreateDirectories").value_or(directory);
  const std::optional<std::string> title = args.member_string(options, "options", "title");
  const std::optional<std::string> default_path = args.member_string(options, "options", "defaultPath");

  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title ? title->c_str() : nullptr, parent,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_local_only(files, TRUE);
  gtk_file_chooser_set_select_multiple(files, multiple);
  gtk_file_chooser_set_create_folders(files, create_folders);
  if (default_path && !default_path->empty()) {
    // A folder opens as the current folder; a file is preselected in its folder.
    if (g_file_test(default_path->c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(files, default_path->c_str());
    } else {
      gtk_file_chooser_set_filename(files, default_path->c_str());
    }
  }
  auto* pending = new OpenDialog{chooser, reply, multiple};
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace quilvo::shell
