// Completing an import preview from the catalog the pack most likely came
// from: a .mrpack by its file's SHA-1 on Modrinth, a CurseForge pack by
// its name. Only empty fields are filled, and nothing here ever fails.
#include "backend/mine/modload/fsops.h"
#include "backend/mine/modload/importer/importer.h"
#include "backend/mine/modload/mods/modrinth/api.h"
#include "core/strings.h"

namespace kx::mine::modload::importer {

namespace {

constexpr Duration kEnrichLimit = std::chrono::seconds(12);

void fillIfEmpty(std::string& field, std::string value) {
  if (field.empty()) field = std::move(value);
}

void enrichFromModrinth(const Context& ctx, Preview& p) {
  if (p.isDirectory) return;
  auto sha = fileSHA1(p.sourcePath);
  if (!sha) return;
  auto version = mods::modrinth::VersionByFileSHA1(ctx, *sha);
  if (!version || strings::TrimSpace(version->ProjectID).empty()) return;
  auto project = mods::modrinth::getProject(ctx, strings::TrimSpace(version->ProjectID));
  if (!project) return;
  fillIfEmpty(p.name, strings::TrimSpace(project->Title));
  fillIfEmpty(p.summary, strings::TrimSpace(project->Description));
  fillIfEmpty(p.description, cleanDescriptionHTML(markdownToHTML(project->Body)));
  if (p.iconUrl.empty() && project->IconURL) {
    if (std::string icon = strings::TrimSpace(*project->IconURL); !icon.empty()) {
      p.iconUrl = mods::modrinth::RewriteDownloadURL(icon);
    }
  }
}

void enrichFromCurseForge(const Context& ctx, Preview& p) {
  auto cf = curseForgeImporter();
  if (!cf) return;
  auto meta = cf->FindModpackMetaByName(ctx, p.name);
  if (!meta || !*meta) return;
  fillIfEmpty(p.summary, strings::TrimSpace((*meta)->summary));
  fillIfEmpty(p.description, cleanDescriptionHTML(strings::TrimSpace((*meta)->description)));
  fillIfEmpty(p.iconUrl, strings::TrimSpace((*meta)->iconUrl));
}

}  // namespace

Result<std::string> fileSHA1(const std::string& path) { return modload::fileSHA1(path); }

void Enrich(const Context& ctx, Preview* preview) {
  if (!preview) return;
  ScopedContext limited(ctx, kEnrichLimit);
  if (preview->format == "mrpack") enrichFromModrinth(limited, *preview);
  else if (preview->format == "curseforge") enrichFromCurseForge(limited, *preview);
}

}  // namespace kx::mine::modload::importer
