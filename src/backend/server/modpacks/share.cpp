// Share files: a pack handed to a friend as a small manifest of catalog
// addresses instead of file contents. A manifest may come from anyone and
// what it lists later runs in the game, so export refuses files without a
// verifiable source and import accepts only content from the verified
// sources, fetched from those sources' own download hosts, under safe paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <random>

#include "backend/addons/config/endpoint.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/mine/modload/mods/curseforge/api.h"
#include "backend/mine/modload/store.h"
#include "backend/mine/modload/versions.h"
#include "backend/server/modpacks/service.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "platform/http/url.h"

namespace kx::server::modpacks {

using namespace kx::strings;
namespace ml = kx::mine::modload;

namespace {

// Import compares this exactly, so changing it makes import refuse each share file written with
// the old value.
constexpr std::string_view kShareKind = "kestrova-pack-share";
// The shift makes 4 MiB, 4,194,304 bytes. A manifest of exactly that size still passes, as the
// reader refuses only a larger total.
constexpr std::int64_t kMaxManifestBytes = std::int64_t{4} << 20;
constexpr size_t kMaxManifestFiles = 2000;

constexpr std::array<std::string_view, 4> kContentTypes = {"mod", "resourcepack", "shaderpack", "datapack"};
constexpr std::array<std::string_view, 3> kVerifiedSources = {"curseforge", "modrinth", "kestrova"};

// Input is trimmed and folded first, so " Mod " counts as "mod". Export skips an entry that fails
// this test, while import refuses the whole manifest over it.
bool isContentType(std::string_view t) {
  std::string n = ToLower(TrimSpace(t));
  return std::find(kContentTypes.begin(), kContentTypes.end(), n) != kContentTypes.end();
}

struct shareModloader {
  std::string Type, Version;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("type", &shareModloader::Type), field("version", &shareModloader::Version));
  }
};

// ExportShareManifest fills this struct by position, so a member moved or inserted here shifts
// which value lands where. The JSON keys are bound by name in json_fields and don't depend on the
// member order.
struct shareManifest {
  std::string Kind;
  std::int64_t V = 0;
  std::string Name, ShortDescription, MinecraftVersion, PackVersion, PackID;
  std::int64_t RecommendedRam = 0;
  shareModloader Modloader;
  std::vector<model::File> Files;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using M = shareManifest;
    return fields(field("kind", &M::Kind), field("v", &M::V), field("name", &M::Name),
                  field("short_description", &M::ShortDescription, omitempty),
                  field("minecraft_version", &M::MinecraftVersion), field("pack_version", &M::PackVersion, omitempty),
                  field("pack_id", &M::PackID, omitempty), field("recommended_ram", &M::RecommendedRam, omitempty),
                  field("modloader", &M::Modloader), field("files", &M::Files));
  }
};

// The hosts each verified source downloads from; the maker's zones count
// with their sub-domains.
bool hostAllowedForSource(std::string_view source, std::string_view host) {
  // The added dot keeps the match on a label boundary: for a zone "z.test", "a.z.test" matches and
  // "az.test" doesn't. The comparison is case-sensitive, so the host must arrive in lower case.
  auto inZone = [&](std::string_view zone) { return host == zone || host.ends_with("." + std::string(zone)); };
  if (source == "modrinth") return host == "cdn.modrinth.com";
  if (source == "curseforge") {
    if (host == "edge.forgecdn.net" || host == "mediafilez.forgecdn.net") return true;
    // Each zone contributes one exact host here, the proxy label plus the zone; other sub-domains
    // are not accepted for this source.
    for (auto zone : {config::kMainZone, config::kSecondZone})
      if (host == std::string(mine::modload::mods::curseforge::kProxyHostLabel) + "." + std::string(zone))
        return true;
    return false;
  }
  if (source == "kestrova") return inZone(config::kMainZone) || inZone(config::kSecondZone);
  return false;
}

// The source must already be trimmed and in lower case, as import passes it; the host is folded
// here. A URL with user info or a port is refused even if its host is on the list.
bool safeShareURL(std::string_view source, std::string_view raw) {
  const std::string url = TrimSpace(raw);
  if (!ToLower(url).starts_with("https://")) return false;
  auto u = http::ParseURL(url);
  if (!u || !u->userinfo.empty() || !u->Port().empty()) return false;
  return hostAllowedForSource(source, ToLower(u->Hostname()));
}

// The path as the pack folder resolves it ("./" and repeated slashes gone),
// so "./meta.vekta" is seen as the record it would replace.
std::string packRelative(std::string_view p) {
  std::string out;
  // For example, "./mods//a.jar" becomes "mods/a.jar". A ".." part is kept as it is; import has
  // refused such paths before it calls this.
  for (std::string_view part : Split(p, "/")) {
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// lstat does not follow a symlink, so a link standing at this name is no directory and fails the
// test. The mask 077 demands no group or other bits: 0700 passes, 0750 doesn't.
bool ownPrivateDir(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The data goes to a temporary file in the same folder and is then renamed over the target, so a
// reader of the target name sees the old file or the whole new one, never half of it. Only a taken
// temporary name leads to another attempt; other errors end the call.
Status writeShareFile(const std::string& dir, const std::string& name, std::string_view data) {
  const std::string target = JoinPath({dir, name});
  std::mt19937_64 rng(std::random_device{}());
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string tmp = target + Sprintf(".%016x.tmp", rng());
    // O_EXCL makes open fail if the name exists in any form, even as a symlink, so nothing already
    // there is written to. Mode 0600 keeps the unfinished file private until fchmod.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return Fail(PathError("open", tmp, errno));
    }
    Status st = WriteAll(fd.get(), data, tmp);
    // fchmod sets 0644 regardless of the umask. From here each step runs only while the status is
    // good, so the first failure is the one returned.
    if (st && ::fchmod(fd.get(), 0644) != 0) st = Fail(PathError("chmod", tmp, errno));
    if (st && ::rename(tmp.c_str(), target.c_str()) != 0) st = Fail(LinkError("rename", tmp, target, errno));
    if (!st) ::unlink(tmp.c_str());
    return st;
  }
  return Fail("share file: no free temporary name");
}

}  // namespace

// The first name is shared by all users of a common temporary folder. If another user owns it, the
// second name, which ends in the effective user id such as "kestrova-share-1000", is tried. An
// existing directory is not enough by itself: ownPrivateDir decides.
Result<std::string> shareFolder() {
  std::string base = ::getenv("TMPDIR") ? ::getenv("TMPDIR") : "";
  if (base.empty()) base = "/tmp";
  for (const std::string& dir : {JoinPath({base, "kestrova-share"}),
                                 JoinPath({base, Sprintf("kestrova-share-%d", static_cast<int>(::geteuid()))})}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      // ENOENT means the base folder itself is missing, so it is created before mkdir is tried
      // once more.
      if (errno == ENOENT) KX_CHECK(MkdirAll(base, 0755));
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(PathError("mkdir", dir, errno));
    }
    if (ownPrivateDir(dir)) return dir;
  }
  return Fail(Sprintf("share folder under %s is not private to this user", base));
}

// The result is never empty and holds no slash or dot, so export can append its extension and get
// a single file name. "My Pack: v1.2" becomes "My_Pack_v12". Different names can end up equal, and
// export then replaces the earlier file.
std::string sanitizeShareName(std::string_view nameIn) {
  std::string name = TrimSpace(nameIn);
  if (name.empty()) name = "modpack";
  std::string kept;
  for (size_t i = 0; i < name.size();) {
    auto [c, n] = utf8::Decode(std::string_view(name).substr(i));
    // Advancing by at least one byte keeps the loop from hanging if the decoder reports a length
    // of zero.
    i += std::max<size_t>(n, 1);
    // The range 0x410 to 0x44F covers the letters А to я; Ё (0x401) and ё (0x451) lie outside it
    // and are listed separately.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
              c == '_' || (c >= 0x410 && c <= 0x44F) || c == 0x401 || c == 0x451;
    if (ok) utf8::Append(kept, c);
  }
  std::string trimmed = TrimSpace(kept);
  // A name such as "!!!" passes the first empty check but loses all its characters in the filter,
  // hence this second fallback.
  if (trimmed.empty()) trimmed = "modpack";
  // Every kept character is ASCII or two-byte Cyrillic.
  std::string out;
  // The limit counts characters, not bytes: 48 Cyrillic letters take 96 bytes, and a cut by bytes
  // could split one.
  size_t runes = 0;
  for (size_t i = 0; i < trimmed.size() && runes < 48; ++runes) {
    size_t n = utf8::Decode(std::string_view(trimmed).substr(i)).second;
    out.append(trimmed, i, n);
    i += n;
  }
  std::replace(out.begin(), out.end(), ' ', '_');
  return out;
}

// An empty result means the pack can be shared; otherwise it is the first reason found, with the
// loader checked before the files. Disabled files don't block a pack because export leaves them
// out.
std::string shareBlockReason(const model::Modpack& m) {
  if (!m.Modloader.Custom.empty()) return "кастомный модлоадер: его файлы негде скачать получателю";
  for (const auto& f : m.Files) {
    if (f.Disabled) continue;
    const std::string src = ToLower(TrimSpace(f.Source));
    // A URL or a project ID is enough by itself: a "modrinth" file with a blank URL and a project
    // ID is not blocked.
    const bool noSource =
        src.empty() || src == "local" || (TrimSpace(f.URL).empty() && TrimSpace(f.ProjectID).empty());
    if (!noSource) continue;
    std::string name = TrimSpace(f.Name);
    if (name.empty()) {
      auto i = f.Path.rfind('/');
      name = i == std::string::npos ? f.Path : f.Path.substr(i + 1);
    }
    return "неизвестный файл «" + name + "»: в целях безопасности делиться такими сборками запрещено";
  }
  return "";
}

// A pack whose record can't be loaded is left out without failing the list. A blocked pack stays
// in it, with Reason saying why.
Result<std::vector<ShareablePackDTO>> Service::ListShareablePacks() {
  if (!ensureModload()) return Fail("modpack manager is nil");
  auto packs = KX_TRY(listAllPacks());
  std::vector<ShareablePackDTO> out;
  for (const auto& info : packs) {
    auto p = ml::GetPack(info.PackID);
    if (!p) continue;
    const auto& m = p->Modpack;
    ShareablePackDTO d;
    d.PackID = m.PackID;
    d.Name = m.Name;
    d.Icon = info.Icon;
    d.MinecraftVersion = m.MinecraftVersion;
    d.PackVersion = m.PackVersion;
    // The outer trim drops the space left over when the type or the version is empty.
    d.Modloader = TrimSpace(m.Modloader.Type + " " + m.Modloader.Version);
    d.Published = m.Published;
    for (const auto& f : m.Files) d.ModCount += !f.Disabled && EqualFold(f.Type, "mod");
    d.Reason = shareBlockReason(m);
    d.Shareable = d.Reason.empty();
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::string> Service::ExportShareManifest(const json::Raw& pack) {
  auto fm = KX_TRY(packFolderAndMeta(pack));
  const auto& m = fm.meta;
  // Checked again at export, so a pack that changed after it was listed is still refused.
  if (std::string why = shareBlockReason(m); !why.empty()) return Fail(why);
  // The 1 is the manifest version; readShareManifest refuses any other.
  shareManifest s{std::string(kShareKind), 1, m.Name, m.ShortDescription, m.MinecraftVersion, m.PackVersion,
                  m.PackID, m.RecommendedRam, {m.Modloader.Type, m.Modloader.Version}, {}};
  for (const auto& f : m.Files) {
    if (f.Disabled || !isContentType(f.Type)) continue;
    model::File c = f;
    // Only the copy is cleared; the pack's own record keeps these values. Import doesn't take them
    // from a manifest either.
    c.LocalIcon.clear();
    c.ArtifactID.clear();
    c.Provision.clear();
    c.OriginPath.clear();
    s.Files.push_back(std::move(c));
  }
  const std::string body = json::MarshalIndent(s, "", "  ");
  std::string dir = KX_TRY(shareFolder());
  const std::string name = sanitizeShareName(m.Name) + ".kxshare";
  KX_CHECK(writeShareFile(dir, name, body));
  return JoinPath({dir, name});
}

namespace {

// manifest.Files still holds the entries as they were sent, while accepted holds the copies that
// passed the checks. Callers must take files from accepted.
struct readShare {
  shareManifest manifest;
  std::vector<model::File> accepted;
  // The loader the new pack records: "vanilla" for a manifest without one.
  std::string loader, loaderVersion;
};

// The manifest at path as an import would take it, or the import's refusal.
Result<readShare> readShareManifest(const std::string& path) {
  // The path may come from a link opened outside the launcher: a pipe or a
  // device there would hold the call (or feed it forever), so only a plain
  // file is read, and opening one never waits.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Fail(PathError("open", path, errno));
  // fstat asks about the descriptor already open, so the type checked belongs to the file that is
  // read, even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("это не файл манифеста сборки");
  std::string bytes;
  {
    std::string buf(64 << 10, '\0');
    for (;;) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(PathError("read", path, errno));
      if (n == 0) break;
      bytes.append(buf.data(), static_cast<size_t>(n));
      // Tested after each read of at most 64 KiB rather than against st_size, so a file that grows
      // while being read is still stopped.
      if (static_cast<std::int64_t>(bytes.size()) > kMaxManifestBytes) return Fail("манифест подозрительно большой");
    }
  }
  auto parsed = json::Parse<shareManifest>(bytes);
  if (!parsed || parsed->Kind != kShareKind || parsed->V != 1) return Fail("это не манифест сборки Kestrova");
  auto& s = *parsed;
  if (TrimSpace(s.Name).empty() || TrimSpace(s.MinecraftVersion).empty())
    return Fail("в манифесте нет имени или версии Minecraft");
  if (s.Files.size() > kMaxManifestFiles) return Fail("слишком много файлов в манифесте");
  std::vector<model::File> accepted;
  accepted.reserve(s.Files.size());
  // One bad entry refuses the whole manifest; nothing is silently dropped, so the user never gets
  // a partial pack.
  for (const auto& f : s.Files) {
    if (!isContentType(f.Type)) return Fail(Sprintf("недопустимый тип файла в манифесте: %q", f.Type));
    const std::string src = ToLower(TrimSpace(f.Source));
    if (std::find(kVerifiedSources.begin(), kVerifiedSources.end(), src) == kVerifiedSources.end())
      return Fail(Sprintf("файл «%s» не из проверенного источника", f.Name));
    const bool noURL = TrimSpace(f.URL).empty();
    if (noURL && TrimSpace(f.ProjectID).empty()) return Fail(Sprintf("у файла «%s» нет ссылки на источник", f.Name));
    // A URL that is present must pass even if a project ID is given too; the ID only makes up for
    // a missing URL.
    if (!noURL && !safeShareURL(src, f.URL)) return Fail(Sprintf("у файла «%s» небезопасная ссылка", f.Name));
    const std::string p = TrimSpace(f.Path);
    // The ".." test looks anywhere in the text, so "mods/a..b.jar" is refused as well. The colon
    // test stops drive paths such as "C:/x".
    if (p.empty() || p.starts_with("/") || Contains(p, "..") || Contains(p, ":"))
      return Fail(Sprintf("у файла «%s» подозрительный путь", f.Name));
    // The pack's record and cache are the launcher's own: a listed file
    // there would be written over them at the pack's first launch.
    if (ml::mods::IsPackBookkeeping(packRelative(p)))
      return Fail(Sprintf("у файла «%s» путь к служебным файлам сборки (meta.vekta, _kxcache)", f.Name));
    model::File c = f;
    c.LocalIcon.clear();
    c.ArtifactID.clear();
    c.OriginPath.clear();
    c.Provision = "direct";
    accepted.push_back(std::move(c));
  }
  // s refers into parsed and is moved from here, so the manifest must be read through out from now
  // on.
  readShare out{std::move(s), std::move(accepted), "", ""};
  const std::string loaderType = ToLower(TrimSpace(out.manifest.Modloader.Type));
  // Two outcomes are kept apart: an error refuses the import, while a type without a component
  // becomes "vanilla" with an empty version, whatever version the manifest gave.
  const std::optional<std::string> loaderUID = KX_TRY(ml::loaderComponentForType(loaderType));
  out.loader = loaderUID ? loaderType : "vanilla";
  out.loaderVersion = loaderUID ? ml::NormalizeModloaderVersion(out.manifest.Modloader.Version) : "";
  return out;
}

}  // namespace

// Shares its reader with the import, so both apply the same checks and show the same loader and
// files. It creates no pack.
Result<SharePreview> Service::PreviewSharedManifest(const std::string& path) {
  readShare r = KX_TRY(readShareManifest(path));
  return SharePreview{.Name = r.manifest.Name,
                      .ShortDescription = r.manifest.ShortDescription,
                      .MinecraftVersion = r.manifest.MinecraftVersion,
                      .Modloader = r.loader,
                      .ModloaderVersion = r.loaderVersion,
                      .PackVersion = r.manifest.PackVersion,
                      .RecommendedRam = r.manifest.RecommendedRam,
                      .Files = std::move(r.accepted)};
}

Result<ImportSharedResult> Service::ImportSharedManifest(const std::string& path) {
  readShare r = KX_TRY(readShareManifest(path));
  const shareManifest& s = r.manifest;
  if (!ensureModload() || !ml::PackManager()) return Fail("modpack manager is nil");
  // Nothing is downloaded here: the record names the loader and lists the
  // files with their sources, and the pack's first launch installs them.
  CreateRequest create;
  create.Name = s.Name;
  create.Description = s.ShortDescription;
  create.MinecraftVersion = s.MinecraftVersion;
  // The folder comes from this call, so a later failure has to remove it, as the end of the method
  // does.
  NewPackFolder made = KX_TRY(newPackFolder(create));
  model::Modpack& m = made.record;
  m.Modloader.Type = r.loader;
  m.Modloader.Version = r.loaderVersion;
  m.Files = std::move(r.accepted);
  m.PackVersion = s.PackVersion;
  m.ShortDescription = s.ShortDescription;
  // A missing, zero or negative value leaves the amount newPackFolder put in the record.
  if (s.RecommendedRam > 0) m.RecommendedRam = s.RecommendedRam;
  // The pack is registered only with its whole record written: a failed
  // import leaves no pack without the manifest's files.
  Status added = [&]() -> Status {
    // KX_CHECK returns from the lambda, not from the method, so a failure in either step still
    // reaches the cleanup below.
    KX_CHECK(ml::PersistMetaModel(made.dir, "server-modpacks-share-import", m));
    KX_CHECK(ml::AddPackFromDir(made.dir));
    return Ok();
  }();
  if (!added) {
    std::error_code ec;
    // The error_code overload doesn't throw, and its result is ignored so that the caller gets the
    // original error.
    std::filesystem::remove_all(made.dir, ec);
    return Fail(added.error());
  }
  // The sender's pack_id is never copied into the record; the ID returned is that of the new
  // record.
  return ImportSharedResult{m.PackID, s.Name};
}

}  // namespace kx::server::modpacks
