#include "backend/mine/arguments.h"

#include <array>
#include <map>

#include "backend/mine/install/vanilla/plan.h"
#include "backend/mine/versionutil/versionutil.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine {
namespace {

using strings::TrimSpace;

constexpr std::string_view kZeroUUID = "00000000000000000000000000000000";

bool isPre16(std::string_view assetIndexName) { return strings::EqualFold(assetIndexName, "pre-1.6"); }

std::string sessionText(std::string_view token, std::string_view uuid) {
  std::string t = TrimSpace(token), id = TrimSpace(uuid);
  if (t.empty()) t = "0";
  if (id.empty()) id = kZeroUUID;
  if (t == "0" || id == kZeroUUID) return "0";
  std::string bare;
  for (char c : id)
    if (c != '-') bare += c;
  return "token:" + t + ":" + bare;
}

bool isForgeKey(std::string_view w) {
  static constexpr std::array<std::string_view, 6> keys{"--launchTarget", "--fml.forgeVersion", "--fml.mcVersion",
                                                         "--fml.forgeGroup", "--fml.mcpVersion", "--tweakClass"};
  for (auto k : keys)
    if (w == k) return true;
  return w.starts_with("--fml.");
}

bool hasArg(const std::vector<std::string>& args, std::string_view a) {
  for (const auto& x : args)
    if (x == a) return true;
  return false;
}

}  // namespace

Replacer placeholderReplacerValues(const vmeta::VersionMeta* meta, const std::string& versionRoot,
                                   const std::string& versionID, const std::string& nativesDir,
                                   const std::string& classpath, const LaunchIdentity& identity) {
  std::string assetsRoot = JoinPath({versionRoot, "assets"});
  std::string indexName = meta ? install::vanilla::AssetIndexID(*meta) : "";
  std::string session = sessionText(identity.AccessToken, identity.UUID);
  auto orDefault = [](const std::string& v, std::string_view d) {
    return TrimSpace(v).empty() ? std::string(d) : v;
  };
  auto values = std::make_shared<std::map<std::string, std::string, std::less<>>>(
      std::map<std::string, std::string, std::less<>>{
          {"${auth_player_name}", orDefault(identity.Name, "Player")},
          {"${version_name}", versionID},
          {"${game_directory}", versionRoot},
          {"${assets_root}", assetsRoot},
          {"${game_assets}", isPre16(indexName) ? JoinPath({assetsRoot, "virtual", "legacy"}) : assetsRoot},
          {"${assets_index_name}", indexName},
          {"${auth_session}", session},
          {"${sessionid}", session},
          {"${auth_uuid}", orDefault(identity.UUID, kZeroUUID)},
          {"${auth_access_token}", orDefault(identity.AccessToken, "0")},
          {"${auth_xuid}", "0"},
          {"${clientid}", "00000000-0000-0000-0000-000000000000"},
          {"${user_type}", orDefault(identity.UserType, "legacy")},
          {"${version_type}", meta ? meta->type : ""},
          {"${natives_directory}", nativesDir},
          {"${classpath}", classpath},
          {"${launcher_name}", "KestrovaLauncher"},
          {"${launcher_version}", "dev"},
          {"${resolution_width}", "854"},
          {"${resolution_height}", "480"},
          {"${quickPlayPath}", ""},
          {"${quickPlaySingleplayer}", ""},
          {"${quickPlayMultiplayer}", ""},
          {"${quickPlayRealms}", ""},
      });
  // One pass: at each "${", the key that closes at the next "}" is put in
  // when known; replaced text is never scanned again.
  return [values](std::string_view in) {
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
      size_t open = in.find("${", i);
      if (open == std::string_view::npos) break;
      size_t close = in.find('}', open);
      if (close == std::string_view::npos) break;
      out.append(in.substr(i, open - i));
      auto key = in.substr(open, close - open + 1);
      if (auto it = values->find(key); it != values->end()) {
        out += it->second;
      } else {
        out.append(key);
      }
      i = close + 1;
    }
    out.append(in.substr(i));
    return out;
  };
}

std::vector<std::string> buildModernArgs(const std::vector<vmeta::ArgumentEntry>& entries, const Replacer& r) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (!allowedByRules(e.rules)) continue;
    for (const auto& v : e.value) {
      std::string t = TrimSpace(v);
      if (!t.empty()) out.push_back(r(t));
    }
  }
  return out;
}

std::vector<std::string> buildLegacyGameArgs(const vmeta::VersionMeta& meta, const Replacer& r) {
  std::vector<std::string> out;
  for (const auto& w : strings::Fields(meta.minecraftArguments)) out.push_back(r(w));
  return out;
}

std::vector<std::string> buildJVMArgs(const vmeta::VersionMeta& meta, const Replacer& r) {
  if (meta.arguments && !meta.arguments->jvm.empty()) {
    auto out = buildModernArgs(meta.arguments->jvm, r);
    if (!hasArg(out, "-cp") && !hasArg(out, "--class-path") && !hasArg(out, "-classpath")) {
      std::string cp = r("${classpath}");
      if (!TrimSpace(cp).empty()) {
        out.push_back("-cp");
        out.push_back(cp);
      }
    }
    bool hasLibPath = false;
    for (const auto& a : out) hasLibPath = hasLibPath || a.starts_with("-Djava.library.path=");
    if (!hasLibPath) {
      std::string natives = r("${natives_directory}");
      if (!TrimSpace(natives).empty()) out.insert(out.begin(), "-Djava.library.path=" + natives);
    }
    return out;
  }
  std::vector<std::string> out;
  out.push_back("-Djava.library.path=" + r("${natives_directory}"));
  out.push_back("-cp");
  out.push_back(r("${classpath}"));
  out.emplace_back(std::string_view("-Dminecraft.launcher.brand=Kestrova"));
  out.emplace_back(std::string_view("-Dminecraft.launcher.version=1"));
  return out;
}

std::vector<std::string> buildGameArgs(const vmeta::VersionMeta* meta, const Replacer& r) {
  if (!meta) return {};
  std::vector<std::string> out;
  if (meta->arguments && !meta->arguments->game.empty()) {
    out = buildModernArgs(meta->arguments->game, r);
  } else {
    out = buildLegacyGameArgs(*meta, r);
  }
  auto extras = extractForgeExtrasFromLegacyGameArgs(*meta, r);
  out.insert(out.end(), extras.begin(), extras.end());
  return out;
}

std::vector<std::string> extractForgeExtrasFromLegacyGameArgs(const vmeta::VersionMeta& meta, const Replacer& r) {
  std::string legacy = TrimSpace(meta.minecraftArguments);
  if (legacy.empty()) return {};
  std::string lower = strings::ToLower(legacy);
  if (!strings::Contains(lower, "--launchtarget") && !strings::Contains(lower, "--fml.") &&
      !strings::Contains(lower, "--tweakclass"))
    return {};
  auto words = strings::Fields(legacy);
  std::vector<std::string> out;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string w = TrimSpace(words[i]);
    if (w.empty()) continue;
    size_t eq = w.find('=');
    if (eq == std::string::npos || eq == 0) {
      if (!isForgeKey(w)) continue;
      if (i + 1 >= words.size()) continue;
      out.push_back(w);
      out.push_back(r(TrimSpace(words[i + 1])));
      ++i;
      continue;
    }
    std::string key = TrimSpace(std::string_view(w).substr(0, eq));
    if (isForgeKey(key)) out.push_back(key + "=" + r(TrimSpace(std::string_view(w).substr(eq + 1))));
  }
  return out;
}

bool hasAnyPrefix(const std::vector<std::string>& args, std::string_view prefix) {
  std::string p = TrimSpace(prefix);
  if (p.empty()) return false;
  for (const auto& a : args)
    if (TrimSpace(a).starts_with(p)) return true;
  return false;
}

std::vector<std::string> LaunchArgs::all() const {
  std::vector<std::string> out = jvm;
  out.push_back(mainClass);
  out.insert(out.end(), game.begin(), game.end());
  return out;
}

Result<LaunchArgs> assembleLaunchArgs(const LaunchArgsInput& in) {
  if (!in.meta) return Fail("meta is nil");
  const auto& meta = *in.meta;
  auto r = placeholderReplacerValues(in.meta, in.versionRoot, in.versionID, in.nativesDir, in.classpath, in.identity);
  LaunchArgs out;
  out.jvm = in.identity.JVMArgs;
  auto jvm = buildJVMArgs(meta, r);
  out.jvm.insert(out.jvm.end(), jvm.begin(), jvm.end());
  out.jvm.insert(out.jvm.end(), in.extraJVMArgs.begin(), in.extraJVMArgs.end());

  if (!hasAnyPrefix(out.jvm, "-Xmx")) {
    std::int64_t mb = in.packMemoryMB >= 1 ? in.packMemoryMB : in.defaultMemoryMB >= 1 ? in.defaultMemoryMB : 2048;
    if (mb < 256) mb = 256;
    out.jvm.insert(out.jvm.begin(), Sprintf("-Xmx%dM", mb));
  }
  if (meta.logging && meta.logging->client && !TrimSpace(meta.logging->client->argument).empty()) {
    std::string logPath = JoinPath({in.versionRoot, "assets", "log_configs", meta.logging->client->file.id});
    std::string arg = meta.logging->client->argument;
    for (size_t p = arg.find("${path}"); p != std::string::npos; p = arg.find("${path}", p + logPath.size()))
      arg.replace(p, 7, logPath);
    out.jvm.push_back(arg);
  }

  out.game = buildGameArgs(in.meta, r);
  std::string gameVersion = install::vanilla::ParentID(meta);
  if (gameVersion.empty()) gameVersion = in.versionID;
  std::string host = TrimSpace(in.host), world = TrimSpace(in.worldName);
  if (versionutil::SupportsQuickPlay(gameVersion)) {
    if (!world.empty() && !hasArg(out.game, "--quickPlaySingleplayer")) {
      out.game.emplace_back(std::string_view("--quickPlaySingleplayer"));
      out.game.push_back(world);
    }
    if (!host.empty() && in.port >= 1 && !hasArg(out.game, "--quickPlayMultiplayer")) {
      out.game.emplace_back(std::string_view("--quickPlayMultiplayer"));
      out.game.push_back(Sprintf("%s:%d", host, in.port));
    }
  } else {
    if (!host.empty() && !hasArg(out.game, "--server")) {
      out.game.push_back("--server");
      out.game.push_back(host);
    }
    if (in.port >= 1 && !hasArg(out.game, "--port")) {
      out.game.push_back("--port");
      out.game.push_back(std::to_string(in.port));
    }
  }

  out.mainClass = TrimSpace(meta.mainClass);
  if (out.mainClass.empty()) {
    bool legacySession = strings::Contains(strings::ToLower(TrimSpace(meta.minecraftArguments)), "${auth_session}");
    if (isPre16(install::vanilla::AssetIndexID(meta)) || legacySession) {
      out.mainClass = "net.minecraft.client.Minecraft";
    } else {
      return Fail(Errorf("mainClass is empty in meta for %s", in.versionID));
    }
  }
  return out;
}

}  // namespace kx::mine
