// Saving files for the page. The page saves by following a link to a blob it made; the download
// that starts is written where the user chooses (the automation build writes to its download
// folder, with no dialog), and the page hears the outcome as the event "shell://save":
// {url, status: "saved" (with the file's name) | "cancelled" | "failed" (with a message)}.
// Every other download is cancelled.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "gtk_shell.hpp"
#include "origins.hpp"

namespace tamberlow::window_shell {

namespace {

constexpr std::string_view kSaveEvent = "shell://save";
constexpr char kSaveKey[] = "tamberlow-save";
constexpr char kDownloadKey[] = "tamberlow-download";

// One save of the page, kept on its download.
struct Save {
  std::weak_ptr<GtkShell> shell;
  std::string url;
  std::string name;
  std::string failure;
  bool cancelled = false;
};

Save& save_of(WebKitDownload* download) {
  return *static_cast<Save*>(g_object_get_data(G_OBJECT(download), kSaveKey));
}

// The page's name for the file, as one name inside a folder.
std::string file_name(const char* suggested) {
  std::string name = suggested ? suggested : "";
  std::replace(name.begin(), name.end(), '/', '_');
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

std::string base_name(const char* path) {
  gchar* base = g_path_get_basename(path);
  std::string name = base;
  g_free(base);
  return name;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  if (auto shell = save_of(download).shell.lock()) {
    shell->choose_destination(download, file_name(suggested));
  } else {
    webkit_download_cancel(download);
  }
  // The destination is set now or, after the dialog, later.
  return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
  Save& save = save_of(download);
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    save.cancelled = true;
  } else {
    save.failure = error && error->message && *error->message ? error->message
                                                              : "the file could not be written";
  }
}

// Also after a failure, which comes first.
void on_finished(WebKitDownload* download, gpointer) {
  const Save& save = save_of(download);
  auto shell = save.shell.lock();
  if (!shell) return;
  nlohmann::ordered_json outcome{{"url", save.url}};
  if (save.cancelled) {
    outcome["status"] = "cancelled";
  } else if (!save.failure.empty()) {
    outcome["status"] = "failed";
    outcome["message"] = save.failure;
  } else {
    outcome["status"] = "saved";
    outcome["name"] = save.name;
  }
  (void)ShellHandle(shell).emit(kSaveEvent, outcome);
}

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer) {
  auto* download = WEBKIT_DOWNLOAD(g_object_get_data(G_OBJECT(dialog), kDownloadKey));
  gchar* path = response == GTK_RESPONSE_ACCEPT
                    ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))
                    : nullptr;
  if (path) {
    save_of(download).name = base_name(path);
    // The dialog asked before choosing a file that exists.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, path);
    g_free(path);
  } else {
    webkit_download_cancel(download);
  }
  g_object_unref(dialog);
}

}  // namespace

void GtkShell::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  if (!uri || !is_page_blob(uri) || webkit_download_get_web_view(download) != self->view_ ||
      !self->serves_calls()) {
    webkit_download_cancel(download);
    return;
  }
  g_object_set_data_full(G_OBJECT(download), kSaveKey, new Save{self->weak_from_this(), uri},
                         [](gpointer save) { delete static_cast<Save*>(save); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

void GtkShell::choose_destination(WebKitDownload* download, const std::string& name) {
  if (automation) {
    gchar* path = g_build_filename(automation->save_folder().c_str(), name.c_str(), nullptr);
    save_of(download).name = name;
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, path);
    g_free(path);
    return;
  }
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Save File", GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  // The download waits for its destination while the dialog is open.
  g_object_set_data_full(G_OBJECT(chooser), kDownloadKey, g_object_ref(download), g_object_unref);
  g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response), nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace tamberlow::window_shell
