#include "console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "backend/addons/config/config.h"
#include "backend/addons/config/endpoint.h"
#include "backend/addons/deviceid/deviceid.h"
#include "backend/addons/downloader/manager.h"
#include "backend/addons/squeeze/squeeze.h"
#include "backend/mine/install/metainstaller/client.h"
#include "backend/mine/install/metainstaller/install.h"
#include "backend/mine/install/vanilla/meta/manifest.h"
#include "backend/mine/install/vanilla/vanilla.h"
#include "backend/mine/launch.h"
#include "backend/mine/modload/launch_packs.h"
#include "backend/mine/modload/identity.h"
#include "backend/mine/modload/mods/modrinth/install.h"
#include "backend/mine/modload/store.h"
#include "backend/mine/modload/versions.h"
#include "backend/mine/smartstart.h"
#include "backend/velkapi/auth/microsoft/authlauncher.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/auth/velkapi/velkapi.h"
#include "core/context.h"
#include "core/files.h"
#include "core/flag.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "launcher_main.h"
#include "platform/net/io.h"

namespace kx::launcher {

namespace {

// The prompt's reader while the prompt runs, so that a command that asks a
// question reads the next line of the same input.
LineScanner* consoleScanner = nullptr;

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
void println(std::string_view text) {
  std::string line(text);
  line += '\n';
  print(line);
}

std::string join(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// Go's strconv.ParseUint(s, 10, 32).
Result<std::uint32_t> parseUint32(const std::string& s) {
  auto fail = [&](std::string_view why) { return Fail(Sprintf("strconv.ParseUint: parsing %q: %s", s, why)); };
  if (s.empty()) return fail("invalid syntax");
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    if (!overflow) {
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      if (n > UINT32_MAX) overflow = true;
    }
  }
  if (overflow) return fail("value out of range");
  return static_cast<std::uint32_t>(n);
}

// Go's strconv.ParseBool.
Result<bool> parseBool(const std::string& s) {
  if (auto b = flag::ParseBool(s)) return *b;
  return Fail(Sprintf("strconv.ParseBool: parsing %q: invalid syntax", s));
}

const char* const kHelp[] = {
    "Команды:",
    "  help",
    "  exit | quit",
    "  config-path",
    "  config-get <key>",
    "  config-set <key> <value>",
    "  auth-status | auth-microsoft | auth-velkauth <login_or_email> [password] | auth-whoami | auth-logout",
    "    auth-velkauth без пароля спрашивает его, не показывая ввод: пароль в строке команды виден в списке "
    "процессов и остаётся в истории оболочки",
    "  playvanilla <version> [official|unofficial]",
    "  listmodpacks",
    "  createmodpack",
    "  playpack <packID> [official|velkapi|empty] [nickname_if_empty]",
    "  playpacksecure <packID> [official|velkapi|empty] [hard|medium|easy] [showlogs]",
    "  mrinstall <packID> <project_or_version_id> [required|all]",
    "Ключи конфига: minecraft_directory | download_threads | language | auto_update | launcher_directory | "
    "launcher_version | modpack_get",
};

Result<bool> printHelp(const std::vector<std::string>&) {
  for (const char* line : kHelp) println(line);
  return false;
}

Result<bool> handleConfigPath(const std::vector<std::string>&) {
  println(KX_TRY(config::Path()));
  return false;
}

Result<bool> handleConfigGet(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("usage: config-get <key>");
  const std::string& key = args[0];
  const config::Config c = config::Cfg();
  const std::string k = strings::ToLower(key);
  if (k == "minecraft_directory") println(c.MinecraftDirectory);
  else if (k == "download_threads") println(std::to_string(c.DownloadThreads));
  else if (k == "language") println(c.Language);
  else if (k == "auto_update") println(c.AutoUpdate ? (*c.AutoUpdate ? "true" : "false") : "<nil>");
  else if (k == "launcher_directory") println(c.LauncherDirectory);
  else if (k == "launcher_version") println(c.LauncherVersion);
  else if (k == "modpack_get") println(c.ModpackGet);
  else log::Printf("unknown key: %s", key);
  return false;
}

// Applies one settable key to the record; launcher_directory belongs to
// the launcher and is not among them.
Status applyConfigKey(config::Config& c, const std::string& key, const std::string& rawValue) {
  const std::string v = strings::TrimSpace(rawValue);
  const std::string k = strings::ToLower(key);
  if (k == "minecraft_directory") {
    c.MinecraftDirectory = v;
  } else if (k == "download_threads") {
    auto n = parseUint32(v);
    if (!n) return Fail(Errorf("download_threads parse: %w", n.error()));
    c.DownloadThreads = *n;
  } else if (k == "language") {
    c.Language = v;
  } else if (k == "auto_update") {
    auto b = parseBool(v);
    if (!b) return Fail(Errorf("auto_update parse: %w", b.error()));
    c.AutoUpdate = *b;
  } else if (k == "launcher_version") {
    c.LauncherVersion = v;
  } else if (k == "modpack_get") {
    c.ModpackGet = v;
  } else {
    return Fail(Sprintf("unknown key: %s", key));
  }
  return Ok();
}

Result<bool> handleConfigSet(const std::vector<std::string>& args) {
  if (args.size() < 2) return Fail("usage: config-set <key> <value>");
  const std::string value = join(args, 1);
  KX_CHECK(config::Update([&](config::Config& c) { return applyConfigKey(c, args[0], value); }));
  velkapi::auth::SetSessionStoreRoot(config::GameRoot().value_or(""));
  return false;
}

// A version command's options: the game root of the settings and the
// process's download manager, resolved here for everything below.
Result<mine::install::vanilla::Options> vanillaOptions() {
  mine::install::vanilla::Options opts;
  opts.gameDirectory = KX_TRY(config::GameRoot());
  opts.manager = &downloader::Default();
  return opts;
}

Result<bool> handleGetVersions(const std::vector<std::string>&) {
  for (const auto& id : KX_TRY(mine::install::vanilla::ListInstalledVersions(KX_TRY(vanillaOptions())))) println(id);
  return false;
}

Result<bool> handleCheckVersion(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("usage: checkversion <version>");
  auto opts = vanillaOptions();
  auto complete = opts ? mine::install::vanilla::CheckInstalled(args[0], *opts) : Result<bool>(Fail(opts.error()));
  if (!complete) return Fail(Errorf("check version: %w", complete.error()));
  println(*complete ? "Version is installed" : "Version is not installed");
  return false;
}

Result<bool> handleAllVersions(const std::vector<std::string>& args) {
  // The list is fetched before the selector is looked at, so a bare
  // "allversions" still refreshes the cached catalog.
  auto list = KX_TRY(mine::install::vanilla::meta::FetchVersionList(Context::Background(), nullptr));
  if (args.empty()) return Fail("usage: allversions <release|beta>");
  const bool all = args[0] == "true";
  for (const auto& v : list.versions) {
    if (all || v.type == "release") println(v.id);
  }
  return false;
}

Result<bool> handleInstallVersion(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("usage: installversion <version>");
  const std::string root = KX_TRY(config::GameRoot());
  // Into the folder where myversions, checkversion and game launch look
  // for versions: the product's own root keeps them in "vanilla", and a
  // version installed beside that folder would be invisible to all three.
  auto dir = mine::install::vanilla::ResolveVanillaRoot(root);
  if (!dir) return Fail(Errorf("install version (prism meta): %w", dir.error()));
  namespace mi = mine::install::metainstaller;
  mi::Client client = mi::New();
  client.Opts.manager = &downloader::Default();
  client.Opts.java.gameDirectory = root;
  mi::MetaInstallRequest req;
  req.Dir = *dir;
  req.MinecraftVersion = args[0];
  if (auto r = mi::Install(client, Context::Background(), req); !r) {
    return Fail(Errorf("install version (prism meta): %w", r.error()));
  }
  return false;
}

Result<bool> handleListModpacks(const std::vector<std::string>&) {
  const std::string root = KX_TRY(config::GameRoot());
  mine::modload::Init(root);
  auto manager = mine::modload::PackManager();
  if (!manager) return Fail("modpack manager is nil");
  const auto packs = manager->Packs();
  if (packs.empty()) {
    println("(no modpacks found)");
    return false;
  }
  println("Modpacks:");
  for (const auto& [id, p] : packs) {
    const auto& m = p.Modpack;
    println(Sprintf("- %s | %s | mc=%s | loader=%s %s | dir=%s", strings::TrimSpace(id), strings::TrimSpace(m.Name),
                    strings::TrimSpace(m.MinecraftVersion), strings::TrimSpace(m.Modloader.Type),
                    strings::TrimSpace(m.Modloader.Version), p.Folder));
  }
  return false;
}

namespace ms = velkapi::auth::microsoft;

const char* boolText(bool b) { return b ? "true" : "false"; }

Result<bool> handleAuthStatus(const std::vector<std::string>&) {
  const ms::Status st = KX_TRY(ms::EnsureSession(Context::Background()));
  const bool signedIn = st.Authorized && !st.NeedsReauth;
  println(std::string("authorized_official: ") + boolText(signedIn));
  if (signedIn) {
    println("official_username: " + st.Username);
    println("official_uuid: " + st.UUID);
    println(std::string("official_has_java: ") + boolText(st.HasJava));
  }
  return false;
}

Result<bool> handleAuthMicrosoft(const std::vector<std::string>&) {
  ms::ClearSession();
  KX_CHECK(ms::RequireConfigForLogin());
  ScopedContext ctx(Context::Background(), std::chrono::minutes(15));
  auto r = ms::LoginMojangAndVelkAPI(ctx, config::GetEndpoint());
  if (r.err) {
    ms::ClearSession();
    return Fail(*r.err);
  }
  if (r.ok && r.session) {
    println("ok");
    println("official_username: " + r.session->Username);
    println("official_uuid: " + r.session->UUID);
    return false;
  }
  ms::ClearSession();
  return Fail(Sprintf("velkapi login failed: %s", r.message));
}

Result<bool> handleAuthVelkAuth(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("usage: auth-velkauth <login_or_email> [password]");
  // A password on the command line stays in the process list and the
  // shell's history: without one it is asked for, unseen.
  std::string password;
  if (args.size() >= 2) {
    password = args[1];
  } else {
    password = KX_TRY(promptSecret("Пароль: "));
  }
  ms::ClearSession();
  auto r = velkapi::auth::velkapi::LoginAt(config::GetEndpoint(), args[0], password, "");
  if (r.Err) return Fail(*r.Err);
  if (!r.OK) return Fail(Sprintf("velkapi login failed: %s", r.Message));
  velkapi::auth::Session s;
  s.AccessToken = r.AccessToken;
  s.LauncherToken = r.LauncherToken;
  s.RefreshToken = r.RefreshToken;
  // Both forms are written, as a sign-in does; a store that took neither
  // is no sign-in.
  const bool split = s.SaveSplit();
  if (!s.Save() && !split) return Fail("velkapi login: the session could not be stored");
  println("ok");
  return false;
}

Result<bool> handleAuthLogout(const std::vector<std::string>&) {
  ms::ClearSession();
  println("ok");
  return false;
}

// The loader component of a console answer; nullopt for the plain game.
Result<std::optional<std::string>> consoleLoaderComponent(const std::string& answer) {
  if (answer == "vanilla" || answer == "none") return std::optional<std::string>();
  if (answer == "fabric" || answer == "neofabric") return std::optional<std::string>("net.fabricmc.fabric-loader");
  if (answer == "quilt") return std::optional<std::string>("org.quiltmc.quilt-loader");
  if (answer == "forge") return std::optional<std::string>("net.minecraftforge");
  if (answer == "neoforge" || answer == "neoforged") return std::optional<std::string>("net.neoforged");
  if (strings::Contains(answer, ".")) return std::optional<std::string>(answer);
  return Fail(Sprintf("unknown modloader: %q", answer));
}

Status writeConsolePackRecord(const std::string& dir, const model::Modpack& rec) {
  squeeze::Options opts = squeeze::SystemOptions();
  opts.Level = 5;
  return squeeze::EncodeToFile(JoinPath({dir, "meta.vekta"}), rec, opts);
}

Result<bool> handleCreateModpackInteractive(const std::vector<std::string>&) {
  namespace mi = mine::install::metainstaller;
  const std::string root = KX_TRY(config::GameRoot());
  KX_CHECK(EnsureDir(root));
  const std::string name = KX_TRY(promptLine("Название сборки: "));
  if (auto opts = vanillaOptions()) {
    if (auto installed = mine::install::vanilla::ListInstalledVersions(*opts); installed && !installed->empty()) {
      println("Установленные версии vanilla:");
      const size_t from = installed->size() > 10 ? installed->size() - 10 : 0;
      for (size_t i = from; i < installed->size(); ++i) println(" - " + (*installed)[i]);
    }
  }
  const std::string mc = KX_TRY(promptLine("Версия Minecraft (например 1.20.1): "));
  if (mc.empty()) return Fail("minecraft version is required");
  std::string loader = strings::ToLower(strings::TrimSpace(KX_TRY(promptLine(
      "Модлоадер (vanilla/fabric/quilt/forge/neoforge): "))));
  if (loader.empty()) loader = "vanilla";
  const std::optional<std::string> component = KX_TRY(consoleLoaderComponent(loader));

  mi::Client client = mi::New();
  client.Opts.manager = &downloader::Default();
  client.Opts.java.gameDirectory = root;
  std::string loaderVersion;
  if (component) {
    ScopedContext limit(Context::Background(), std::chrono::minutes(2));
    auto versions = KX_TRY(client.ListCompatibleVersionsForMinecraft(limit, *component, mc));
    if (versions.empty()) return Fail(Sprintf("no compatible %s versions for minecraft %s", *component, mc));
    println(Sprintf("Версии %s для %s (первые 15):", *component, mc));
    for (size_t i = 0; i < versions.size() && i < 15; ++i) {
      println(Sprintf("  %d) %s%s", i, versions[i].Version, versions[i].Recommended ? " [recommended]" : ""));
    }
    const std::string pick = KX_TRY(promptLine("Выбери номер (или впиши версию вручную): "));
    loaderVersion = versions.front().Version;
    if (!pick.empty()) {
      loaderVersion = pick;
      if (pick.find_first_not_of("0123456789") == std::string::npos && pick.size() < 10) {
        if (size_t n = std::stoul(pick); n < versions.size()) loaderVersion = versions[n].Version;
      }
    }
  }

  const std::string packID = deviceid::NewUUID();
  std::string slug = PackFolderSlug(name.empty() ? "MyModpack" : name);
  if (slug.empty()) slug = "modpack";
  const std::string modpacks = JoinPath({root, "modpacks"});
  KX_CHECK(EnsureDir(modpacks));
  const std::string dir = JoinPath({modpacks, slug + "-" + packID.substr(0, 8)});
  KX_CHECK(MkdirAll(dir, 0755));
  for (const char* sub : {"mods", "resourcepacks", "shaderpacks"}) (void)MkdirAll(JoinPath({dir, sub}), 0755);

  model::Modpack rec;
  rec.Name = name.empty() ? "MyModpack" : name;
  rec.MinecraftVersion = mc;
  rec.PackID = packID;
  rec.ManifestVersion = 1;
  mine::modload::EnsureCurrentAuthor(Context::Background(), rec);
  const std::string normalized = mine::modload::NormalizeModloaderVersion(loaderVersion);
  if (component) {
    rec.Modloader.Type = loader;
    rec.Modloader.Version = normalized;
  }
  KX_CHECK(writeConsolePackRecord(dir, rec));

  if (component) {
    auto answer = promptLine("Установить модлоадер сейчас? (y/N): ");
    const std::string yes = answer ? strings::ToLower(*answer) : "";
    if (yes == "y" || yes == "yes") {
      ScopedContext limit(Context::Background(), std::chrono::minutes(30));
      mi::MetaInstallRequest req;
      req.Dir = dir;
      req.MinecraftVersion = mc;
      req.LoaderUID = *component;
      req.LoaderVersion = normalized;
      KX_TRY(mi::Install(client, limit, req));
      KX_CHECK(writeConsolePackRecord(dir, rec));
    }
  }
  mine::modload::Init(root);
  println("Создано:");
  println("  PackID: " + packID);
  println("  Dir: " + dir);
  return false;
}

Result<bool> handleModrinthInstall(const std::vector<std::string>& args) {
  if (args.size() < 2) return Fail("usage: mrinstall <packID> <project_or_version_id> [required|all]");
  const std::string root = KX_TRY(config::GameRoot());
  std::string mode = args.size() > 2 ? strings::TrimSpace(args[2]) : "";
  if (mode.empty()) mode = "required";
  mine::modload::Init(root);
  ScopedContext limit(Context::Background(), std::chrono::minutes(30));
  auto out = KX_TRY(mine::modload::mods::modrinth::InstallByInput(downloader::Default(), limit,
                                                                  strings::TrimSpace(args[0]),
                                                                  strings::TrimSpace(args[1]), mode));
  println(out.Skipped.empty() && out.Warnings.empty() ? "ok" : json::Marshal(out));
  return false;
}

Result<bool> handleStartMinecraft(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("usage: playvanilla <version_or_packID> [official|velkapi|empty] [nickname_if_empty]");
  std::string kind = args.size() > 1 && !strings::TrimSpace(args[1]).empty() ? args[1] : "Official";
  mine::StartData data;
  data.Launch.Vanilla = strings::TrimSpace(args[0]);
  data.Profile = kind;
  if (strings::EqualFold(strings::TrimSpace(kind), "empty")) {
    if (args.size() < 3 || strings::TrimSpace(args[2]).empty())
      return Fail("usage: playvanilla <version> empty <nickname> [gameDir_or_vanillaDir_or_subdir]");
    data.Nickname = strings::TrimSpace(args[2]);
  }
  if (auto st = data.Run(); !st) return Fail(Errorf("start mine: %w", st.error()));
  return false;
}

// playpack <packID> [official|velkapi|empty] [nickname_if_empty]: the
// playvanilla of a pack; the launch's error is reported as it is.
Result<bool> handlePlayModpack(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("usage: playpack <packID> [official|velkapi|empty] [nickname_if_empty]");
  mine::StartData data;
  data.Launch.Modpack = strings::TrimSpace(args[0]);
  data.Profile = args.size() > 1 && !strings::TrimSpace(args[1]).empty() ? args[1] : "Official";
  if (strings::EqualFold(strings::TrimSpace(data.Profile), "empty")) {
    if (args.size() < 3 || strings::TrimSpace(args[2]).empty()) return Fail("usage: playpack <packID> empty <nickname>");
    data.Nickname = strings::TrimSpace(args[2]);
  }
  KX_CHECK(data.Run());
  return false;
}

// playpacksecure <packID> [official|velkapi|empty] [hard|medium|easy]
// [showlogs]: the protected launch of a pack, for a maker-service account
// unless another kind is named; one that ran without error ends the
// console.
Result<bool> handlePlayModpackSecure(const std::vector<std::string>& args) {
  if (args.empty())
    return Fail("usage: playpacksecure <packID> [official|velkapi|empty] [hard|medium|easy] [showlogs]");
  auto arg = [&](size_t i) { return i < args.size() ? strings::TrimSpace(args[i]) : std::string(); };
  mine::StartData data;
  data.Launch.Modpack = arg(0);
  data.Profile = arg(1).empty() ? "velkapi" : args[1];
  mine::SecureBootOptions sb{.Enabled = true, .Explicit = true};
  sb.Mode = arg(2).empty() ? "easy" : strings::ToLower(arg(2));
  const std::string logs = strings::ToLower(arg(3));
  sb.ShowLogsWindow = logs == "1" || logs == "true" || logs == "yes" || logs == "showlogs";
  data.SecureBoot = sb;
  KX_CHECK(data.Run());
  return true;
}

}  // namespace

LineScanner::LineScanner(int fd, size_t maxLine) : fd_(fd), max_(maxLine) {}

bool LineScanner::Scan() {
  if (done_) return false;
  for (;;) {
    if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
      line_.assign(buf_, 0, nl);
      buf_.erase(0, nl + 1);
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      return true;
    }
    if (eof_) {
      done_ = true;
      if (buf_.empty()) return false;
      line_ = std::move(buf_);
      buf_.clear();
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      return true;
    }
    if (buf_.size() >= max_) {
      done_ = true;
      err_ = Error("bufio.Scanner: token too long");
      return false;
    }
    char chunk[16 * 1024];
    const size_t want = std::min(sizeof chunk, max_ - buf_.size());
    ssize_t n = ::read(fd_, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      done_ = true;
      err_ = Error(Sprintf("read /dev/stdin: %s", ErrnoText(errno)));
      return false;
    }
    if (n == 0) eof_ = true;
    else buf_.append(chunk, static_cast<size_t>(n));
  }
}

std::map<std::string, ConsoleHandler, std::less<>> consoleCommands() {
  std::map<std::string, ConsoleHandler, std::less<>> t;
  auto end = [](const std::vector<std::string>&) -> Result<bool> { return true; };
  t["exit"] = end;
  t["quit"] = end;
  t["help"] = printHelp;
  t["config-path"] = handleConfigPath;
  t["config-get"] = handleConfigGet;
  t["config-set"] = handleConfigSet;
  t["myversions"] = handleGetVersions;
  t["checkversion"] = handleCheckVersion;
  t["allversions"] = handleAllVersions;
  t["installversion"] = handleInstallVersion;
  t["listmodpacks"] = handleListModpacks;
  t["createmodpack"] = handleCreateModpackInteractive;
  t["auth-status"] = handleAuthStatus;
  t["auth-whoami"] = handleAuthStatus;
  t["auth-microsoft"] = handleAuthMicrosoft;
  t["auth-velkauth"] = handleAuthVelkAuth;
  t["auth-logout"] = handleAuthLogout;
  t["mrinstall"] = handleModrinthInstall;
  t["modrinth-install"] = handleModrinthInstall;
  t["playvanilla"] = handleStartMinecraft;
  t["playpack"] = handlePlayModpack;
  t["playpacksecure"] = handlePlayModpackSecure;
  return t;
}

namespace {

// One line as typed, without its line end.
Result<std::string> readPromptLine(std::string_view prompt) {
  print(prompt);
  if (consoleScanner) {
    if (!consoleScanner->Scan()) {
      if (consoleScanner->Err()) return Fail(*consoleScanner->Err());
      return Fail(net::ErrEOF());
    }
    return consoleScanner->Text();
  }
  // One-shot form: nothing else reads standard input, so read byte by byte
  // and leave whatever follows the line to later readers.
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Sprintf("read /dev/stdin: %s", ErrnoText(errno)));
    }
    if (n == 0) {
      if (line.empty()) return Fail(net::ErrEOF());
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

Result<std::string> promptLine(std::string_view prompt) {
  return strings::TrimSpace(KX_TRY(readPromptLine(prompt)));
}

Result<std::string> promptSecret(std::string_view prompt) {
  termios saved{};
  const bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  auto line = readPromptLine(prompt);
  if (tty) (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return line;
}

void runConsole(const std::vector<std::string>& args) {
  const auto commands = consoleCommands();

  if (!args.empty()) {
    if (auto it = commands.find(strings::ToLower(strings::TrimSpace(args[0]))); it != commands.end()) {
      std::vector<std::string> rest(args.begin() + 1, args.end());
      if (auto r = it->second(rest); !r) log::Printf("error: %v", r.error());
      return;
    }
  }

  LineScanner scanner(STDIN_FILENO);
  consoleScanner = &scanner;
  for (;;) {
    print("> ");
    if (!scanner.Scan()) break;
    const std::string line = strings::TrimSpace(scanner.Text());
    if (line.empty()) continue;
    std::vector<std::string> words = strings::Fields(line);
    const std::string cmd = strings::ToLower(words[0]);
    words.erase(words.begin());
    auto it = commands.find(cmd);
    if (it == commands.end()) {
      log::Printf("unknown command: %s (type 'help')", cmd);
      continue;
    }
    auto r = it->second(words);
    if (!r) {
      log::Printf("error: %v", r.error());
      continue;
    }
    if (cmd == "config-set") log::Printf("ok");
    if (*r) break;
  }
  consoleScanner = nullptr;
  if (scanner.Err()) log::Printf("stdin error: %v", *scanner.Err());
}

void runConsoleMode(const CommandLine& cl) {
  downloader::Default().Start();
  if (auto st = config::Init(); !st) {
    log::Printf("config init: %v", st.error());
  } else {
    velkapi::auth::SetSessionStoreRoot(ensureLauncherLayout());
  }
  if (auto sel = config::AutoSelectEndpoint(Context::Background()); !sel.selected.empty()) {
    log::Printf("API endpoint: %s", sel.selected);
  }
  mine::modload::InstallLaunchPackLookup();
  mine::InstallVersionLaunch({.manager = &downloader::Default()});
  runConsole(cl.args);
  downloader::Default().Stop();
}

}  // namespace kx::launcher
