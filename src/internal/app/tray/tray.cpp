#include "internal/app/tray/tray.h"

#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/task.h"
#include "platform/gobject.h"

namespace kx::app::tray {

namespace {

constexpr const char* kTitle = "Kestrova";
constexpr const char* kIconName = "kestrova-tray";

struct State {
  std::mutex mu;
  std::function<void()> open, quit;
  bool created = false;
  bool shutDown = false;
  int createdCount = 0;
  std::string iconDir;
  // Where create ran: Shutdown there removes the tray at once.
  std::optional<std::thread::id> gtkThread;
  // GTK thread only. The menu is ours too: it outlives the indicator,
  // which only borrows it, and goes right after it.
  glib::Object<AppIndicator> indicator;
  glib::Object<GtkWidget> menu;
  GtkWidget* items[2] = {nullptr, nullptr};
  // Clicks run here, beside the GTK loop.
  TaskGroup clicks;
};

State& state() {
  static State s;
  return s;
}

void clicked(GtkMenuItem*, gpointer data) {
  int item = GPOINTER_TO_INT(data);
  state().clicks.Go([item](const Context&) {
    std::function<void()> fn;
    {
      std::lock_guard lk(state().mu);
      fn = item == 0 ? state().open : state().quit;
    }
    if (fn) fn();
  });
}

GtkWidget* addItem(GtkWidget* menu, const char* label, const char* tooltip, int index) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  gtk_widget_set_tooltip_text(item, tooltip);
  g_signal_connect(item, "activate", G_CALLBACK(clicked), GINT_TO_POINTER(index));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

gboolean create(gpointer) {
  State& s = state();
  std::string dir;
  {
    std::lock_guard lk(s.mu);
    if (s.shutDown) return G_SOURCE_REMOVE;
    dir = s.iconDir;
    s.gtkThread = std::this_thread::get_id();
  }
  // Without a status-notifier host the indicator falls back to a status
  // icon, and that code looks for its theme folder in the default theme's
  // search path with a loop that reads past the list's end unless it finds
  // it there. Put it there first (the same absolute text it compares).
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir.c_str());
  glib::Object<AppIndicator> ind(app_indicator_new_with_path(
      "kestrova", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str()));
  app_indicator_set_icon_full(ind.get(), kIconName, kTitle);
  app_indicator_set_title(ind.get(), kTitle);
  glib::Object<GtkWidget> menu(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
  s.items[0] = addItem(menu.get(), "Открыть Kestrova", "Показать окно Kestrova", 0);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), gtk_separator_menu_item_new());
  s.items[1] = addItem(menu.get(), "Закрыть Kestrova", "Завершить Kestrova", 1);
  gtk_widget_show_all(menu.get());
  app_indicator_set_menu(ind.get(), GTK_MENU(menu.get()));
  app_indicator_set_status(ind.get(), APP_INDICATOR_STATUS_ACTIVE);
  s.indicator = std::move(ind);
  s.menu = std::move(menu);
  std::lock_guard lk(s.mu);
  ++s.createdCount;
  return G_SOURCE_REMOVE;
}

gboolean destroy(gpointer) {
  State& s = state();
  if (s.indicator) {
    app_indicator_set_status(s.indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
    s.indicator.reset();
    s.items[0] = s.items[1] = nullptr;
  }
  if (s.menu) {
    gtk_widget_destroy(s.menu.get());
    s.menu.reset();
  }
  std::string dir;
  {
    std::lock_guard lk(s.mu);
    dir.swap(s.iconDir);
  }
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  return G_SOURCE_REMOVE;
}

}  // namespace

bool HostPresent() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &err);
  bool present = false;
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    present = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_clear_error(&err);
  g_object_unref(bus);
  return present;
}

Status Register(std::string_view icon, std::function<void()> open, std::function<void()> quit) {
  if (icon.empty()) return Fail(Error("tray: empty icon"));
  State& s = state();
  bool create_ = false;
  {
    std::lock_guard lk(s.mu);
    s.open = std::move(open);
    s.quit = std::move(quit);
    if (!s.created && !s.shutDown) {
      s.created = true;
      create_ = true;
    }
  }
  if (!create_) return Ok();
  // The indicator reads its icon from a theme folder of its own.
  const char* tmp = std::getenv("XDG_RUNTIME_DIR");
  std::string base = tmp && *tmp ? tmp : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::error_code ec;
  // Absolute: the indicator compares it as text with the theme's folders.
  std::string dir = std::filesystem::absolute(base + "/kestrova-tray-" + std::to_string(::getpid()), ec).string();
  std::filesystem::create_directories(dir, ec);
  if (auto st = WriteFileAtomic(dir + "/" + kIconName + ".png", icon); !st)
    log::Printf("tray: icon: %v", st.error());
  {
    std::lock_guard lk(s.mu);
    s.iconDir = dir;
  }
  // Created on the GTK loop once it runs (never on the caller's thread,
  // which may come before the loop).
  g_idle_add(create, nullptr);
  return Ok();
}

void Shutdown() {
  State& s = state();
  bool first = false, here = false;
  {
    std::lock_guard lk(s.mu);
    first = !s.shutDown;
    s.shutDown = true;
    s.open = nullptr;
    s.quit = nullptr;
    here = s.gtkThread == std::this_thread::get_id();
  }
  // On the GTK thread (the app's shutdown hook, after its loop) the tray
  // goes now: the loop may have ended before the queued removal ran.
  if (here) destroy(nullptr);
  else if (first) g_idle_add(destroy, nullptr);
}

namespace detail {

int CreatedCount() {
  std::lock_guard lk(state().mu);
  return state().createdCount;
}

void Click(int item) {
  g_idle_add(
      [](gpointer data) -> gboolean {
        int i = GPOINTER_TO_INT(data);
        if (i >= 0 && i < 2 && state().items[i]) gtk_menu_item_activate(GTK_MENU_ITEM(state().items[i]));
        return G_SOURCE_REMOVE;
      },
      GINT_TO_POINTER(item));
}

}  // namespace detail

}  // namespace kx::app::tray
