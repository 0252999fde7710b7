// The console mode of the built executable, driven through standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "core/json.h"
#include "support/tempdir.h"

namespace kx::launcher::testing {
namespace {

using kx::testing::Slurp;

// The saved settings as a JSON object.
json::Value savedSettings(const std::string& path) {
  json::Value v;
  auto st = json::Unmarshal(Slurp(path), v);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  return v;
}

class Console : public ConsoleBinaryTest {};

TEST_F(Console, SettingsCommandsAtThePrompt) {
  struct Case {
    const char* name;
    std::string input;
    std::string wantOut;                  // standard output, prompts included
    std::vector<std::string> wantLogged;  // among the logged lines
    std::vector<std::string> savedKeys;   // key=value expected in the file afterwards
  };
  const std::vector<Case> cases = {
      {"blanks, capitals and runs of white space", "  CONFIG-GET   language  \n", "> ru_RU\n> ", {}, {}},
      {"value words joined by one blank",
       "config-set language ru    RU\nconfig-get language\n",
       "> > ru RU\n> ",
       {"ok"},
       {"language=ru RU"}},
      {"key in capitals, boolean word", "config-set AUTO_UPDATE F\nconfig-get auto_update\n", "> > false\n> ", {"ok"},
       {"auto_update=false"}},
      {"threads in range", "config-set download_threads 7\nconfig-get download_threads\n", "> > 7\n> ", {"ok"},
       {"download_threads=7"}},
      {"directory trimmed",
       "config-set minecraft_directory  " + home.path() + "/games \nconfig-get minecraft_directory\n",
       "> > " + home.path() + "/games\n> ", {"ok"}, {"minecraft_directory=" + home.path() + "/games"}},
      {"several settings in one session",
       "config-set modpack_get all\nconfig-set launcher_version 9.9.9\nconfig-get modpack_get\nconfig-get "
       "launcher_version\n",
       "> > > all\n> 9.9.9\n> ",
       {"ok"},
       {"modpack_get=all", "launcher_version=9.9.9"}},
      {"usage without a value", "config-set language\n", "> > ", {"error: usage: config-set <key> <value>"}, {}},
      {"usage without a key", "config-get\n", "> > ", {"error: usage: config-get <key>"}, {}},
      {"unknown command", "Frobnicate now\n", "> > ", {"unknown command: frobnicate (type 'help')"}, {}},
      {"exit ends the session", "exit\nconfig-get language\n", "> ", {}, {}},
      {"quit ends the session", "QUIT\nconfig-get language\n", "> ", {}, {}},
      {"empty lines are skipped", "\n   \n\t\nconfig-get language\n", "> > > > ru_RU\n> ", {}, {}},
      {"a last line without a line feed, CRLF lines",
       "config-get language\r\nconfig-get download_threads", "> ru_RU\n> 15\n> ", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string settings = SettingsPath();
    std::filesystem::remove(settings);
    ConsoleRun r = Run({"-console"}, c.input);
    EXPECT_TRUE(r.status.Success()) << r.status.String() << "\n" << r.err;
    EXPECT_EQ(r.out, c.wantOut) << r.err;
    for (const auto& line : c.wantLogged) EXPECT_TRUE(r.LoggedLine(line)) << line << "\n" << r.err;
    EXPECT_TRUE(r.LoggedStarting("stdin error:").empty()) << r.err;
    if (c.wantLogged.empty() || c.wantLogged.front().rfind("error:", 0) != 0) {
      EXPECT_TRUE(r.LoggedStarting("error:").empty()) << r.err;
    }
    auto saved = savedSettings(settings);
    for (const auto& kv : c.savedKeys) {
      const auto eq = kv.find('=');
      const std::string key = kv.substr(0, eq), want = kv.substr(eq + 1);
      ASSERT_TRUE(saved.contains(key)) << key;
      const auto& v = saved[key];
      std::string got = v.is_string() ? v.get<std::string>() : v.dump();
      EXPECT_EQ(got, want) << key;
    }
  }
}

TEST_F(Console, RefusedSettingsSaveNothing) {
  // The first run creates the settings file; what follows must leave its
  // bytes as they are.
  ConsoleRun first = Run({"-console"}, "config-set auto_update true\n");
  ASSERT_TRUE(first.LoggedLine("ok")) << first.err;
  const std::string before = Slurp(SettingsPath());
  ASSERT_FALSE(before.empty());

  struct Case {
    std::string input;
    std::string wantError;
  };
  const Case cases[] = {
      {"config-set auto_update maybe\n",
       R"(error: auto_update parse: strconv.ParseBool: parsing "maybe": invalid syntax)"},
      {"config-set auto_update yes please\n",
       R"(error: auto_update parse: strconv.ParseBool: parsing "yes please": invalid syntax)"},
      {"config-set download_threads 4294967296\n",
       R"(error: download_threads parse: strconv.ParseUint: parsing "4294967296": value out of range)"},
      {"config-set download_threads -1\n",
       R"(error: download_threads parse: strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"config-set download_threads 0x10\n",
       R"(error: download_threads parse: strconv.ParseUint: parsing "0x10": invalid syntax)"},
      {"config-set launcher_directory /somewhere/else\n", "error: unknown key: launcher_directory"},
      {"config-set Launcher_Directory /somewhere/else\n", "error: unknown key: Launcher_Directory"},
      {"config-set no_such_key 1\n", "error: unknown key: no_such_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    ConsoleRun r = Run({"-console"}, c.input + "config-get auto_update\n");
    EXPECT_TRUE(r.LoggedLine(c.wantError)) << r.err;
    EXPECT_FALSE(r.LoggedLine("ok")) << r.err;
    EXPECT_EQ(r.out, "> > true\n> ") << "the prompt goes on after the error";
    EXPECT_EQ(Slurp(SettingsPath()), before);
  }
}

TEST_F(Console, GettingKeys) {
  ConsoleRun r = Run({"-console"},
                     "config-get launcher_directory\nconfig-get auto_update\nconfig-get no_such_key\n"
                     "config-get MiNeCrAfT_DiReCtOrY\n");
  EXPECT_EQ(r.out, "> " + home.path() + "/.local/share/kestrova-launcher\n> true\n> > " + GameRoot() + "\n> ");
  EXPECT_TRUE(r.LoggedLine("unknown key: no_such_key")) << r.err;
  EXPECT_TRUE(r.LoggedStarting("error:").empty()) << "an unknown key to read is not an error\n" << r.err;
}

TEST_F(Console, Help) {
  ConsoleRun r = Run({"-console"}, "help\n");
  EXPECT_EQ(r.out,
            "> Команды:\n"
            "  help\n"
            "  exit | quit\n"
            "  config-path\n"
            "  config-get <key>\n"
            "  config-set <key> <value>\n"
            "  auth-status | auth-microsoft | auth-velkauth <login_or_email> [password] | auth-whoami | auth-logout\n"
            "    auth-velkauth без пароля спрашивает его, не показывая ввод: пароль в строке команды виден в списке "
            "процессов и остаётся в истории оболочки\n"
            "  playvanilla <version> [official|unofficial]\n"
            "  listmodpacks\n"
            "  createmodpack\n"
            "  playpack <packID> [official|velkapi|empty] [nickname_if_empty]\n"
            "  playpacksecure <packID> [official|velkapi|empty] [hard|medium|easy] [showlogs]\n"
            "  mrinstall <packID> <project_or_version_id> [required|all]\n"
            "Ключи конфига: minecraft_directory | download_threads | language | auto_update | launcher_directory | "
            "launcher_version | modpack_get\n"
            "> ");
}

// Go's bufio.Scanner holds a line and its line feed in 64 KiB: one byte
// more and the prompt stops.
TEST_F(Console, LongLines) {
  struct Case {
    size_t length;
    bool fits;
  };
  for (const Case& c : {Case{65535, true}, Case{65536, false}, Case{200000, false}}) {
    SCOPED_TRACE(c.length);
    const std::string word(c.length, 'a');
    ConsoleRun r = Run({"-console"}, word + "\nconfig-get language\n");
    EXPECT_TRUE(r.status.Success()) << r.status.String();
    if (c.fits) {
      EXPECT_TRUE(r.LoggedLine("unknown command: " + word + " (type 'help')"));
      EXPECT_EQ(r.out, "> > ru_RU\n> ");
      EXPECT_TRUE(r.LoggedStarting("stdin error:").empty());
    } else {
      EXPECT_TRUE(r.LoggedLine("stdin error: bufio.Scanner: token too long")) << r.err.substr(0, 500);
      EXPECT_EQ(r.out, "> ") << "nothing after the long line runs";
      EXPECT_TRUE(r.LoggedStarting("unknown command:").empty());
    }
  }
}

TEST_F(Console, EndOfInputEndsQuietly) {
  ConsoleRun r = Run({"-console"}, "");
  EXPECT_TRUE(r.status.Success());
  EXPECT_EQ(r.out, "> ");
  EXPECT_TRUE(r.LoggedStarting("stdin error:").empty()) << r.err;
  EXPECT_TRUE(r.LoggedStarting("error:").empty()) << r.err;
}

TEST_F(Console, OneShotForm) {
  const std::string path = SettingsPath();
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string wantOut;
    std::string wantLogged;
  };
  const Case cases[] = {
      // Commands waiting on standard input are not read.
      {{"-console", "config-path"}, "config-get language\n", path + "\n", ""},
      {{"--console", " CONFIG-GET ", "language"}, "", "ru_RU\n", ""},
      {{"-console", "config-set", "language", "en", "US"}, "", "", ""},
      {{"-console", "config-set", "auto_update", "sometimes"}, "",
       "", R"(error: auto_update parse: strconv.ParseBool: parsing "sometimes": invalid syntax)"},
      {{"-console", "exit"}, "config-get language\n", "", ""},
      // A first argument that names no command opens the prompt.
      {{"-console", "kestrova://chat/open/5"}, "config-get language\n", "> ru_RU\n> ", ""},
      {{"-console"}, "config-path\n", "> " + path + "\n> ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::filesystem::remove(path);
    ConsoleRun r = Run(c.args, c.input);
    EXPECT_TRUE(r.status.Success()) << r.status.String();
    EXPECT_EQ(r.out, c.wantOut) << r.err;
    if (!c.wantLogged.empty()) {
      EXPECT_TRUE(r.LoggedLine(c.wantLogged)) << r.err;
    }
    EXPECT_FALSE(r.LoggedLine("ok")) << "the one-shot form does not log ok";
  }
  // The one-shot config-set saved its joined value.
  std::filesystem::remove(path);
  Run({"-console", "config-set", "language", "en", "US"}, "");
  EXPECT_EQ(savedSettings(path)["language"], "en US");
}

// A pack launch that cannot start reports its error (the launch's own, as
// it is) and the prompt goes on, the protected one included.
TEST_F(Console, PackLaunchErrorsKeepThePrompt) {
  const std::pair<std::string, std::string> cases[] = {
      {"playpack", "usage: playpack <packID> [official|velkapi|empty] [nickname_if_empty]"},
      {"playpack 00000000-0000-4000-8000-000000000001 EMPTY", "usage: playpack <packID> empty <nickname>"},
      {"playpack 00000000-0000-4000-8000-000000000001 empty Steve",
       "pack 00000000-0000-4000-8000-000000000001 not found"},
      {"playpacksecure", "usage: playpacksecure <packID> [official|velkapi|empty] [hard|medium|easy] [showlogs]"},
      // The protected launch takes no nickname.
      {"playpacksecure 00000000-0000-4000-8000-000000000001 empty", "empty profile: nickname is required"},
  };
  std::string input, prompts;
  for (const auto& [line, want] : cases) {
    input += line + "\n";
    prompts += "> ";
  }
  input += "config-get language\n";
  ConsoleRun r = Run({"-console"}, input);
  for (const auto& [line, want] : cases) EXPECT_TRUE(r.LoggedLine("error: " + want)) << line << "\n" << r.err;
  EXPECT_EQ(r.LoggedStarting("error: ").size(), std::size(cases)) << r.err;
  EXPECT_EQ(r.out, prompts + "> ru_RU\n> ");
}

}  // namespace
}  // namespace kx::launcher::testing
