/*
 * Runs GTK file choosers for callers on other threads. DialogRunner::run posts a job that builds
 * and shows the chooser, then waits on a future that the dialog's signal handlers fulfil through a
 * shared Pending. The public functions only pick the Kind and, except for the multi-file one,
 * reduce the list of paths to its first entry.
 */
#include "platform/webview/dialogs.h"

#include "core/goformat.h"
#include "platform/webview/internal.h"

namespace kx::webview {

namespace {

enum class Kind { Open, OpenMany, Folder, Save };

// The answer of one dialog; settled once, by its response or by its end.
struct Pending {
  std::promise<Result<std::vector<std::string>>> promise;
  // Needed because an accepted dialog settles twice: onResponse gives the paths, then destroying
  // the widget runs onDialogDestroy with an empty list. A second set_value would throw.
  bool settled = false;
  void settle(Result<std::vector<std::string>> r) {
    if (settled) return;
    settled = true;
    promise.set_value(std::move(r));
  }
};

// Cuts at semicolons, trims blanks and drops empty pieces: "*.jpg; *.png;" gives "*.jpg" and
// "*.png". The last round there starts at i == 13, the string's size, which substr still accepts.
std::vector<std::string> splitPatterns(const std::string& pattern) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= pattern.size()) {
    size_t j = pattern.find(';', i);
    if (j == std::string::npos) j = pattern.size();
    std::string p = pattern.substr(i, j - i);
    auto b = p.find_first_not_of(" \t");
    auto e = p.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(p.substr(b, e - b + 1));
    i = j + 1;
  }
  return out;
}

using PendingRef = std::shared_ptr<Pending>;

void onResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto& pending = *static_cast<PendingRef*>(data);
  std::vector<std::string> paths;
  // Any other response, such as Cancel or closing the dialog, leaves the list empty and counts as
  // success.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      paths.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  // Settle before destroying: the destroy handler would otherwise answer first with an empty list,
  // and the destruction can free data.
  pending->settle(std::move(paths));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Answers for a dialog that goes away without a response, for instance along with its parent
// window.
void onDialogDestroy(GtkWidget*, gpointer data) {
  auto& pending = *static_cast<PendingRef*>(data);
  pending->settle(std::vector<std::string>{});
}

void freePending(gpointer data, GClosure*) { delete static_cast<PendingRef*>(data); }

}  // namespace

struct DialogRunner {
  static Result<std::vector<std::string>> run(Window& parent, const DialogOptions& opts, Kind kind) {
    auto app = parent.app_;
    // The wait below would block the very thread that has to show the dialog and deliver its
    // answer.
    if (app->onGtkThread()) return Fail("file dialog: not allowed on the GTK thread");
    // A job dropped unrun (the loop ended) breaks the promise.
    auto pending = std::make_shared<Pending>();
    auto future = pending->promise.get_future();
    std::weak_ptr<Window> weak = parent.weak_from_this();
    // Everything is captured by value or weakly, since the caller may have given up and returned
    // before the job runs. If the window is gone by then, the dialog opens without an owner.
    bool posted = app->post([weak, opts, kind, pending] {
      auto self = weak.lock();
      GtkWindow* owner = self && self->native_ && self->native_->window ? GTK_WINDOW(self->native_->window) : nullptr;
      GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
      const char* accept = "_Open";
      if (kind == Kind::Folder) {
        action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        accept = "_Select";
      } else if (kind == Kind::Save) {
        action = GTK_FILE_CHOOSER_ACTION_SAVE;
        accept = "_Save";
      }
      GtkWidget* dialog = gtk_file_chooser_dialog_new(opts.title.c_str(), owner, action, "_Cancel",
                                                      GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
      gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
      gtk_file_chooser_set_select_multiple(chooser, kind == Kind::OpenMany);
      gtk_file_chooser_set_show_hidden(chooser, opts.showHiddenFiles);
      gtk_file_chooser_set_create_folders(chooser, opts.canCreateDirectories || kind == Kind::Save);
      if (kind == Kind::Save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!opts.defaultDirectory.empty()) gtk_file_chooser_set_current_folder(chooser, opts.defaultDirectory.c_str());
      // A save name need not exist yet, so it is only typed into the name field. The other kinds
      // select a file by full path, "/home/me" and "a.png" giving "/home/me/a.png", so without a
      // directory the name is ignored.
      if (!opts.defaultFilename.empty()) {
        if (kind == Kind::Save) gtk_file_chooser_set_current_name(chooser, opts.defaultFilename.c_str());
        else if (!opts.defaultDirectory.empty())
          gtk_file_chooser_set_filename(chooser, (opts.defaultDirectory + "/" + opts.defaultFilename).c_str());
      }
      for (auto& f : opts.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.displayName.c_str());
        for (auto& p : splitPatterns(f.pattern)) gtk_file_filter_add_pattern(filter, p.c_str());
        // The chooser takes over the filter's floating reference, so there is nothing to unref.
        gtk_file_chooser_add_filter(chooser, filter);
      }
      // Both handlers share this one heap-held reference; only the destroy connection carries
      // freePending, so it is deleted once.
      auto* ref = new PendingRef(pending);
      g_signal_connect(dialog, "response", G_CALLBACK(onResponse), ref);
      // Freed with the dialog's last signal connection.
      g_signal_connect_data(dialog, "destroy", G_CALLBACK(onDialogDestroy), ref, freePending,
                            static_cast<GConnectFlags>(0));
      gtk_widget_show(dialog);
    });
    if (!posted) return Fail("web view is not running");
    // Wakes every 50 ms to check that the loop still runs, because no handler could settle the
    // answer after it ends. The lock is released before the next wait.
    for (;;) {
      if (future.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) {
        try {
          return future.get();
        } catch (const std::future_error&) {
          return Fail("web view is not running");
        }
      }
      std::lock_guard lk(app->mu);
      if (!app->loopRunning) return Fail("web view is not running");
    }
  }
};

Result<std::string> OpenFileDialog(Window& parent, const DialogOptions& opts) {
  auto r = KX_TRY(DialogRunner::run(parent, opts, Kind::Open));
  return r.empty() ? std::string() : r.front();
}

Result<std::vector<std::string>> OpenMultipleFilesDialog(Window& parent, const DialogOptions& opts) {
  return DialogRunner::run(parent, opts, Kind::OpenMany);
}

Result<std::string> OpenDirectoryDialog(Window& parent, const DialogOptions& opts) {
  auto r = KX_TRY(DialogRunner::run(parent, opts, Kind::Folder));
  return r.empty() ? std::string() : r.front();
}

// Only returns the chosen path; nothing is created or written here.
Result<std::string> SaveFileDialog(Window& parent, const DialogOptions& opts) {
  auto r = KX_TRY(DialogRunner::run(parent, opts, Kind::Save));
  return r.empty() ? std::string() : r.front();
}

}  // namespace kx::webview
