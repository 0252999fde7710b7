// The confirmed import: detect the source again, settle game version and
// loader, create the pack with them installed, fill it from the source and
// fingerprint it. Once the pack exists every failure deletes it again, so
// a failed import leaves nothing behind.
#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "backend/mine/modload/fingerprint.h"
#include "backend/mine/modload/importer/importer.h"
#include "backend/mine/modload/methods/fields.h"
#include "backend/mine/modload/mods/modrinth/local_mrpack.h"
#include "backend/mine/modload/store.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace kx::mine::modload::importer {

namespace {

// Guards cfImporter. Both accessors hold it only while they copy or swap the pointer, so a running
// import works on its own shared_ptr and keeps that importer alive even if another is set
// meanwhile.
std::mutex cfMu;
std::shared_ptr<CurseForgeImporter> cfImporter;

// Answers the first value that is more than blanks, already trimmed: {"  ", " 1.20.1 "} gives
// "1.20.1". Run relies on the order of the list, putting the request's field before the one found
// in the source.
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (std::string t = strings::TrimSpace(v); !t.empty()) return t;
  }
  return "";
}

// The import's reports: its own steps and creation's, passed through.
class Reporter {
 public:
  // Keeps a reference to the callback, not a copy, so the callback has to outlive the reporter.
  Reporter(const methods::InstallProgress& progress, std::string_view tempID) : progress_(progress) {
    if (std::string t = strings::TrimSpace(tempID); !t.empty()) tags_["tempId"] = t;
  }
  void tag(const char* key, const std::string& value) {
    if (!value.empty()) tags_[key] = value;
  }
  void setPack(std::string_view id) { packID_ = strings::TrimSpace(id); }
  const std::string& packID() const { return packID_; }

  // Builds one report of the import itself. Without a callback it does nothing, and the warnings
  // field is left out when there are none.
  void emit(std::string_view status, int percent, std::string_view message,
            const std::vector<std::string>& warnings = {}) const {
    if (!progress_) return;
    json::Value f = json::Value::object();
    f["mode"] = "import_pack";
    f["message"] = message;
    f["percent"] = percent;
    if (!warnings.empty()) f["warnings"] = warnings;
    addCommon(f);
    progress_(std::string(status), f);
  }
  // Creation fills 0 to 60 of the bar; its own end is not the import's.
  methods::InstallProgress creationWrapper() const {
    // The returned callback holds this reporter's address, so it may only be called while the
    // reporter lives; in Run both belong to the same call. An empty callback stays empty, so
    // creation sees that nobody listens.
    if (!progress_) return nullptr;
    return [this](const std::string& status, const json::Value& fields) {
      // A failed creation is reported once: Run turns its error into the import's own "failed"
      // report, so creation's is dropped here.
      if (status == "failed") return;
      json::Value f = fields.is_object() ? fields : json::Value::object();
      std::string st = status;
      // A "completed" passed on as it is would tell the listener that the import is over while the
      // pack is still without its content.
      if (st == "completed") {
        st = "installing";
        f["message"] = "Основа сборки готова";
      }
      // Integer percents are scaled into creation's share, so 50 becomes 50 * 60 / 100 = 30 and
      // 100 becomes 60. Run's next report goes on from 62.
      if (auto it = f.find("percent"); it != f.end() && it->is_number_integer()) {
        f["percent"] = it->get<std::int64_t>() * 60 / 100;
      }
      f["kind"] = "import";
      for (const auto& [k, v] : tags_.items()) f[k] = v;
      progress_(st, f);
    };
  }

 private:
  // The pack id goes in under both keys, and only once setPack has been given one; reports before
  // creation carry just the kind and the tags.
  void addCommon(json::Value& f) const {
    if (!packID_.empty()) {
      f["packId"] = packID_;
      f["buildUuid"] = packID_;
    }
    f["kind"] = "import";
    for (const auto& [k, v] : tags_.items()) f[k] = v;
  }

  const methods::InstallProgress& progress_;
  json::Value tags_ = json::Value::object();
  std::string packID_;
};

// Copies a source that holds the pack's files themselves, as opposed to a list of downloads. The
// source is opened anew from the preview's path, since Detect hands over only its findings.
Result<int> populateFromFiles(const Preview& preview, const std::string& packDir) {
  std::unique_ptr<Source> src =
      KX_TRY(preview.isDirectory ? openDirSource(preview.sourcePath) : openZipSource(preview.sourcePath));
  // Declared after src and therefore destroyed before it, so close() runs on a live source on
  // every way out, the early returns of KX_TRY included.
  struct Closer {
    Source& s;
    ~Closer() { s.close(); }
  } closer{*src};
  std::string prefix = detectRootPrefix(src->list());
  // For "mmc" the game files lie deeper than the detected root, so the prefix is replaced by the
  // content folder's before anything is copied.
  if (preview.format == "mmc") prefix = mmcContentRoot(src->list(), prefix);
  int copied = KX_TRY(extractContent(*src, prefix, packDir));
  // A source whose files are all skipped or outside the prefix would otherwise end as a successful
  // import of an empty pack.
  if (copied == 0) return Fail("в источнике не нашлось файлов сборки");
  return copied;
}

}  // namespace

std::shared_ptr<CurseForgeImporter> curseForgeImporter() {
  std::lock_guard lk(cfMu);
  return cfImporter;
}

// Installs the importer and hands back the one it replaces, so a caller can put the earlier one
// back. A null pointer makes Run refuse the "curseforge" format.
std::shared_ptr<CurseForgeImporter> SetCurseForgeImporter(std::shared_ptr<CurseForgeImporter> cf) {
  std::lock_guard lk(cfMu);
  return std::exchange(cfImporter, std::move(cf));
}

// A recommended version wins over a latest release wherever it stands in the list, and the first
// entry is the last resort. An empty list gives "", which Run turns into a failure.
std::string pickLoaderVersion(const std::vector<methods::ModloaderVersionInfo>& versions) {
  for (const auto& v : versions) {
    if (v.Recommended) return v.Version;
  }
  for (const auto& v : versions) {
    if (v.LatestRelease) return v.Version;
  }
  return versions.empty() ? "" : versions.front().Version;
}

// Decides by the path relative to the pack's root, ignoring ASCII case. Folder names count only as
// the first part: "Logs/latest.log" is skipped, "config/logs/a.txt" is kept.
bool shouldSkipImportRel(std::string_view rel) {
  const auto parts = strings::Split(strings::ASCIIToLower(rel), "/");
  static constexpr std::string_view kSkippedTops[] = {"logs",    "crash-reports", ".fabric", ".mixin.out",
                                                      "debug",   "versions",      "libraries", "assets",
                                                      "natives", ".cache",        "webcache2"};
  static constexpr std::string_view kSkippedRootFiles[] = {"usercache.json", "usernamecache.json", ".ds_store",
                                                           "mmc-pack.json",  "instance.cfg",       "pack.png"};
  for (auto t : kSkippedTops) {
    if (parts.front() == t) return true;
  }
  // These files are skipped only directly in the root, so "config/pack.png" is still copied.
  if (parts.size() == 1) {
    for (auto f : kSkippedRootFiles) {
      if (parts.front() == f) return true;
    }
  }
  const std::string& last = parts.back();
  // JVM crash logs are skipped at any depth, since only the last part of the path is looked at.
  if (last.starts_with("hs_err_") && last.ends_with(".log")) return true;
  // The pack's own record and cache come from creation: an exported
  // record in the source would replace the new pack's id and clash with
  // the pack it was exported from.
  if (parts.front() == "_kxcache") return true;
  if (parts.size() == 1) {
    if (last == "meta.vekta" || last.starts_with("meta.vekta.") || last.starts_with("meta-updated-")) return true;
  }
  return false;
}

// Streams one entry into a ".part" file beside its destination and renames it when complete, so a
// read or write that fails midway never leaves a half-written file under the final name.
Status writeSourceFile(Source& src, const std::string& name, const std::string& dest) {
  SourceFile in = KX_TRY(src.open(name));
  KX_CHECK(MkdirAll(DirName(dest), 0755));
  const std::string part = dest + ".part";
  // O_TRUNC empties a ".part" left from an earlier attempt, whose tail could otherwise remain
  // behind shorter content.
  UniqueFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) return Fail(PathError("open", part, errno));
  char buf[64 * 1024];
  for (;;) {
    auto got = in.reader->Read(buf, sizeof buf);
    // Folds a failed read and a failed write into one status, so both share the cleanup below.
    Status st = got ? WriteAll(out.get(), std::string_view(buf, *got), part) : Status(Fail(got.error()));
    if (!st) {
      out.reset();
      ::unlink(part.c_str());
      return st;
    }
    // A read of zero bytes is the end of the entry. Reaching this line means the read succeeded,
    // so got can be dereferenced.
    if (*got == 0) break;
  }
  // The system may report a failed write only at close, so the result is checked before the file
  // gets its final name.
  if (int err = out.Close(); err != 0) {
    ::unlink(part.c_str());
    return Fail(PathError("close", part, err));
  }
  ::unlink(dest.c_str());
  if (::rename(part.c_str(), dest.c_str()) != 0) return Fail(LinkError("rename", part, dest, errno));
  return Ok();
}

// Copies what lies under the prefix and counts the files written; an empty prefix takes the whole
// source. The first failed file ends the copy, and files already written stay for the caller to
// remove, which Run does by deleting the pack.
Result<int> extractContent(Source& src, std::string_view prefix, const std::string& packDir) {
  int written = 0;
  for (const auto& name : src.list()) {
    if (!prefix.empty() && !name.starts_with(prefix)) continue;
    // The prefix has to include its closing slash: "Pack/" turns "Pack/mods/a.jar" into
    // "mods/a.jar", while "Pack" would leave a leading slash and the file would be passed over
    // below.
    const std::string rel = name.substr(prefix.size());
    if (rel.empty() || shouldSkipImportRel(rel)) continue;
    const std::string clean = CleanPath(rel);
    // A path that cleans to one above the pack folder, such as "a/../../b" to "../b", is passed
    // over without an error and does not count as written.
    if (clean == "." || clean.starts_with("..") || clean.starts_with("/")) continue;
    if (auto st = writeSourceFile(src, name, JoinPath({packDir, clean})); !st) {
      return Fail(Errorf("копирование %s: %w", rel, st.error()));
    }
    ++written;
  }
  return written;
}

Result<RunResult> Run(const Context& ctx, const methods::InstallProgress& progress, const Request& req,
                      const RunDeps& deps) {
  Reporter rep(progress, req.clientTempId);
  RunResult out;
  // Ends the import with a single "failed" report and the same error as result. It deletes
  // nothing, so it serves the steps before the pack exists; undo below finishes through it.
  auto failed = [&](Error e) -> Result<RunResult> {
    rep.emit("failed", 100, e.message());
    return Fail(std::move(e));
  };

  rep.emit("preparing", 1, "Чтение архива сборки");
  auto detected = Detect(req.sourcePath);
  if (!detected) return failed(detected.error());
  const Preview& preview = *detected;

  // What the player entered goes before what the source says, here and for the fields below.
  const std::string name = firstNonEmpty({req.name, preview.name});
  const std::string gameVersion = firstNonEmpty({req.minecraftVersion, preview.minecraftVersion});
  if (gameVersion.empty()) return failed(Error("не удалось определить версию Minecraft — выберите её вручную"));
  // The closing "vanilla" means the loader is never empty from here on.
  const std::string loader = strings::ToLower(firstNonEmpty({req.modloaderType, preview.modloaderType, "vanilla"}));
  std::string loaderVersion = firstNonEmpty({req.modloaderVersion, preview.modloaderVersion});
  // Tags are set before creation starts, so the reports passed through from it carry them too.
  rep.tag("name", name);
  rep.tag("version", gameVersion);
  rep.tag("modloader", loader);
  // Only a real loader without a version needs the list of available ones; a version from the
  // request or the source is used without asking for it.
  if (loader != "vanilla" && loader != "none" && loaderVersion.empty()) {
    auto versions = methods::ListAvailableModloaderVersions(ctx, deps.installer, gameVersion, loader);
    if (!versions) return failed(Errorf("подбор версии %s для Minecraft %s: %w", loader, gameVersion, versions.error()));
    loaderVersion = pickLoaderVersion(*versions);
    if (loaderVersion.empty()) return failed(Error(Sprintf("для Minecraft %s нет доступных версий %s", gameVersion, loader)));
  }
  // The catalog installers take archives; a folder in their layout is
  // refused while nothing exists yet.
  if (preview.isDirectory && (preview.format == "mrpack" || preview.format == "curseforge")) {
    return failed(Error("папку в формате " + preview.formatLabel + " импортировать нельзя — выберите архив сборки"));
  }
  std::shared_ptr<CurseForgeImporter> cf;
  if (preview.format == "curseforge") {
    cf = curseForgeImporter();
    // Refused before the pack exists, so nothing is made and deleted.
    if (!cf) return failed(Error("импорт CurseForge-сборок пока не поддерживается"));
  }

  methods::CreatePackRequest create;
  create.Name = name;
  create.ShortDescription = firstNonEmpty({req.shortDescription, preview.summary});
  create.Description = firstNonEmpty({req.description, preview.description});
  create.MinecraftVersion = gameVersion;
  create.ModloaderType = loader;
  create.ModloaderVersion = loaderVersion;
  create.RecommendedRam = req.recommendedRam;
  create.DownloadAssets = false;
  // The error is answered through failed, not undo: there is no pack id yet to delete by.
  auto created = methods::CreatePackAndInstallWithProgress(ctx, rep.creationWrapper(), create, deps.installer);
  if (!created) return failed(created.error());
  out.packID = strings::TrimSpace(created->PackID);
  out.dir = created->Dir;
  rep.setPack(out.packID);

  // Both icons of the request go before both of the source. An icon that cannot be set is only
  // logged, since the pack works without it.
  if (std::string icon = firstNonEmpty({req.iconDataUrl, req.iconUrl, preview.iconDataUrl, preview.iconUrl});
      !icon.empty()) {
    if (auto st = methods::SetPackIconAuto(out.packID, methods::IconInput::Text(icon)); !st) {
      log::Printf("[importer] pack %s: set icon failed: %v", out.packID, st.error().message());
    }
  }

  // From here on the pack goes again with any failure.
  auto undo = [&](Error e) -> Result<RunResult> {
    if (auto m = PackManager()) {
      if (auto st = m->DeletePack(out.packID); !st) {
        log::Printf("[importer] pack %s: delete after failed import: %v", out.packID, st.error().message());
      }
    }
    return failed(std::move(e));
  };
  std::vector<std::string> warnings;
  if (preview.format == "mmc" || preview.format == "plain") {
    rep.emit("installing", 62, "Копирование файлов сборки");
    if (auto r = populateFromFiles(preview, out.dir); !r) return undo(r.error());
  } else if (preview.format == "mrpack") {
    rep.emit("installing", 62, "Скачивание модов сборки (Modrinth)");
    if (auto st = mods::modrinth::InstallLocalMrpack(deps.downloads, ctx, out.packID, preview.sourcePath); !st) {
      return undo(Errorf("установка .mrpack: %w", st.error()));
    }
  } else if (preview.format == "curseforge") {
    rep.emit("installing", 62, "Скачивание модов сборки (CurseForge)");
    auto passedOver = cf->InstallLocalManifestArchive(deps.downloads, ctx, out.packID, preview.sourcePath);
    if (!passedOver) return undo(Errorf("установка CurseForge-сборки: %w", passedOver.error()));
    // Success here may still come with a list of warnings; they travel in the final report and do
    // not fail the import.
    warnings = std::move(*passedOver);
  } else {
    return undo(Error(Sprintf("неизвестный формат импорта: %s", preview.format)));
  }

  rep.emit("installing", 95, "Проверка файлов сборки");
  {
    // The ten minutes limit this check alone; downloads and copying before it run under the
    // caller's context.
    ScopedContext verify(ctx, std::chrono::seconds(600));
    // Has to follow the filling: a fingerprint computed earlier would describe the pack without
    // its imported content.
    if (auto fp = SyncModsAndComputeFingerprint(verify, out.dir); !fp) return undo(fp.error());
  }
  if (auto m = PackManager()) {
    if (auto r = m->RefreshPack(out.packID); !r) return undo(r.error());
  }
  rep.emit("completed", 100, "Импорт завершён", warnings);
  return out;
}

}  // namespace kx::mine::modload::importer
