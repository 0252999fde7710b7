// The settings page against the real settings service: what the player
// changes lands in launcher.json, read back from the disk, and is there
// after a restart; a refused value is shown at its field and the file
// stays as it was.
#include <gtest/gtest.h>

#include "core/strings.h"
#include "frontend_e2e/support/page.h"

namespace kx::e2e {
namespace {

using kx::testing::Slurp;

enum class Kind { Text, Range, Select, Switch };

// One control of the page and where its value lives in launcher.json.
struct Setting {
  const char* key;     // settings-<key>
  Kind kind;
  const char* value;   // Text and Range: typed or set; Select and Switch: chosen by the test
  const char* diskPath;  // '/'-separated path in launcher.json
};

// Every setting the page can change. (Hosting calls and keeping messages
// are always on: the service sets them whatever it is sent, and the page
// shows them as switches that cannot be turned off.)
const Setting kSettings[] = {
    {"downloadThreads", Kind::Text, "6", "download_threads"},
    {"maxFps", Kind::Text, "90", "minecraft_default_settings/max_fps"},
    {"guiScale", Kind::Text, "2", "minecraft_default_settings/gui_scale"},
    {"mouseSensitivity", Kind::Text, "0.5", "minecraft_default_settings/mouse_sensitivity"},
    {"fov", Kind::Text, "0.25", "minecraft_default_settings/fov"},
    {"memory-input", Kind::Text, "3072", "minecraft_default_settings/memory"},
    {"sound-master", Kind::Range, "0.3", "minecraft_default_settings/sound/master"},
    {"sound-music", Kind::Range, "0.55", "minecraft_default_settings/sound/music"},
    {"language", Kind::Select, "", "language"},
    {"gameLanguage", Kind::Select, "", "minecraft_default_settings/language"},
    {"modpackGet", Kind::Select, "", "modpack_get"},
    {"canConnect", Kind::Select, "", "can_connect"},
    {"sandbox", Kind::Select, "", "sandbox"},
    {"sandboxMode", Kind::Select, "", "sandbox_mode"},
    {"autoUpdate", Kind::Switch, "", "auto_update"},
    {"muteWhileInGame", Kind::Switch, "", "mute_while_in_game"},
    {"autoJump", Kind::Switch, "", "minecraft_default_settings/auto_jump"},
    {"lockMouseInGame", Kind::Switch, "", "lock_mouse_in_game"},
    {"chatWindowOnTop", Kind::Switch, "", "chat_window_on_top"},
    {"notifications", Kind::Switch, "", "notifications"},
    {"notificationSound", Kind::Switch, "", "notification_sound"},
    {"messengerNotifications", Kind::Switch, "", "messenger_notifications"},
    {"messengerSound", Kind::Switch, "", "messenger_sound"},
    {"callSound", Kind::Switch, "", "call_sound"},
};

std::string sel(const Setting& s) {
  const std::string field = "[data-testid=\"settings-" + std::string(s.key) + "\"]";
  switch (s.kind) {
    case Kind::Text:
      return std::string(s.key) == "memory-input" ? field : field + " input";
    case Kind::Range: return field + " input[type=range]";
    case Kind::Select: return field + " select";
    case Kind::Switch: return field + " input[role=switch]";
  }
  return field;
}

json::Value atPath(const json::Value& doc, const std::string& path) {
  const json::Value* v = &doc;
  for (const auto& part : strings::Split(path, "/")) {
    if (!v->is_object() || !v->contains(part)) return nullptr;
    v = &(*v)[part];
  }
  return *v;
}

// The page's text of a value against the file's: numbers by value, the
// rest by their text.
bool sameValue(const json::Value& disk, const std::string& shown) {
  if (disk.is_number()) {
    char* end = nullptr;
    const double d = std::strtod(shown.c_str(), &end);
    return end && *end == '\0' && std::abs(disk.get<double>() - d) < 1e-6;
  }
  if (disk.is_string()) return disk.get<std::string>() == shown;
  return disk.dump() == shown;
}

class Settings : public PageTest {
 protected:
  json::Value disk() { return json::Value::parse(Slurp(configPath()), nullptr, false); }

  void openSettings(Launcher& app) {
    ASSERT_TRUE(app.WaitFirstPaint());
    app.Click("[data-testid=nav-settings]");
    ASSERT_TRUE(app.WaitShown("[data-testid=settings-page]"));
    // The form shows the stored settings once the service has answered.
    ASSERT_TRUE(app.WaitFor("kx.find('[data-testid=\"settings-version\"]').textContent.trim() !== ''",
                            "the stored settings in the form"));
  }

  std::string shown(Launcher& app, const Setting& s) {
    const std::string q = json::Marshal(sel(s));
    auto v = app.Eval(s.kind == Kind::Switch ? "return String(kx.find(" + q + ").checked);"
                                             : "return kx.find(" + q + ").value;");
    return v.is_string() ? v.get<std::string>() : "";
  }
};

TEST_F(Settings, EveryChangedSettingLandsInTheFileAndSurvivesARestart) {
  StartWorld();
  auto& app = Launch();
  ASSERT_TRUE(app.ok());
  openSettings(app);
  app.Screenshot("opened");
  for (const char* key : {"callsAllowHost", "messengerStoreMessages"}) {
    const std::string q = json::Marshal(std::string("[data-testid=\"settings-") + key + "\"] input[role=switch]");
    EXPECT_EQ(app.Eval("const el = kx.find(" + q + "); return el.checked && el.disabled;"), true) << key;
  }
  const json::Value before = disk();
  ASSERT_TRUE(before.is_object()) << "no launcher.json at " << configPath();

  // What each control should read after the change, as the page writes it.
  std::map<std::string, std::string> want;
  for (const auto& s : kSettings) {
    SCOPED_TRACE(s.key);
    const std::string q = json::Marshal(sel(s));
    switch (s.kind) {
      case Kind::Text:
        app.Type(sel(s), s.value);
        want[s.key] = s.value;
        break;
      case Kind::Range:
        app.SetValue(sel(s), s.value);
        want[s.key] = s.value;
        break;
      case Kind::Select: {
        // The first choice that is not the current one, picked from the list.
        auto v = app.Eval("const el = kx.find(" + q + ");"
                          "const o = Array.from(el.options).find((o) => o.value !== el.value);"
                          "if (!o) throw new Error('one choice only');"
                          "kx.setValue(el, o.value); return o.value;");
        ASSERT_TRUE(v.is_string());
        want[s.key] = v.get<std::string>();
        break;
      }
      case Kind::Switch: {
        const bool was = shown(app, s) == "true";
        // The switch's label takes the click, as the pointer's does.
        app.Click("[data-testid=\"settings-" + std::string(s.key) + "\"]");
        want[s.key] = was ? "false" : "true";
        break;
      }
    }
    EXPECT_EQ(shown(app, s), want[s.key]) << "the control did not take the change";
  }
  app.Screenshot("changed");
  app.Click("[data-testid=settings-save]");
  ASSERT_TRUE(app.WaitShown("[data-testid=toast-success]"));
  ASSERT_TRUE(app.WaitFor("kx.find('[data-testid=\"settings-save\"]').disabled", "nothing left to save"));
  app.Screenshot("saved");

  const json::Value after = disk();
  for (const auto& s : kSettings) {
    const json::Value got = atPath(after, s.diskPath);
    EXPECT_TRUE(sameValue(got, want[s.key])) << s.key << ": launcher.json " << s.diskPath << " = " << got.dump()
                                             << ", the page set " << want[s.key];
  }

  // A new process reads them back from the file and shows them.
  auto& again = Launch();
  ASSERT_TRUE(again.ok());
  openSettings(again);
  for (const auto& s : kSettings) EXPECT_EQ(shown(again, s), want[s.key]) << s.key << " after the restart";
  EXPECT_EQ(disk(), after) << "the restart changed launcher.json";
  again.Screenshot("after-restart");
}

TEST_F(Settings, ARefusedValueShowsAtItsFieldAndLeavesTheFileAlone) {
  StartWorld();
  auto& app = Launch();
  ASSERT_TRUE(app.ok());
  openSettings(app);
  const std::string before = Slurp(configPath());
  ASSERT_FALSE(before.empty());

  // More download threads than the service allows, and text where a
  // number belongs.
  struct Case {
    const char* key;
    const char* value;
  };
  for (const Case& c : {Case{"downloadThreads", "999"}, Case{"maxFps", "много"}}) {
    SCOPED_TRACE(c.key);
    const std::string field = "[data-testid=\"settings-" + std::string(c.key) + "\"]";
    app.Type(field + " input", c.value);
    app.Click("[data-testid=settings-save]");
    ASSERT_TRUE(app.WaitShown("[data-testid=\"settings-" + std::string(c.key) + "-error\"]"));
    EXPECT_FALSE(app.Text("[data-testid=\"settings-" + std::string(c.key) + "-error\"]").empty());
    EXPECT_EQ(app.Eval("return kx.find(" + json::Marshal(field + " input") + ").getAttribute('aria-invalid');"),
              "true");
    app.Screenshot(std::string("refused-") + c.key);
    EXPECT_EQ(Slurp(configPath()), before) << "a refused value changed launcher.json";
    // Back to the stored value before the next case.
    app.Click("[data-testid=settings-reset]");
    ASSERT_TRUE(app.WaitGone("[data-testid=\"settings-" + std::string(c.key) + "-error\"]"));
  }
}

}  // namespace
}  // namespace kx::e2e
