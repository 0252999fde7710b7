#include "backend/mine/modload/carryover.h"

#include "backend/mine/modload/fingerprint.h"

#include <map>
#include <optional>

#include "backend/addons/config/endpoint.h"
#include "backend/mine/modload/meta.h"
#include "core/strings.h"
#include "platform/http/url.h"

namespace kx::mine::modload {

namespace {


bool isMakerHost(std::string_view host) {
  for (std::string_view zone : {config::kMainZone, config::kSecondZone}) {
    if (host == zone || (host.size() > zone.size() && host.ends_with(zone) && host[host.size() - zone.size() - 1] == '.'))
      return true;
  }
  return false;
}

}  // namespace

bool isSyncFileType(std::string_view type) {
  const std::string t = strings::ToLower(strings::TrimSpace(type));
  return t == "mod" || t == "resourcepack" || t == "shaderpack";
}

int catalogSourceRank(std::string_view source) {
  const std::string s = strings::ToLower(strings::TrimSpace(source));
  if (s == "local") return 1;
  if (s == "kestrova" || s == "modrinth" || s == "curseforge") return 2;
  return 0;
}

bool isKestrovaDownloadURL(std::string_view raw) {
  auto u = http::ParseURL(strings::TrimSpace(raw));
  if (!u) return false;
  const std::string scheme = strings::ToLower(strings::TrimSpace(u->scheme));
  if (scheme != "https" && scheme != "http") return false;
  const std::string host = strings::ToLower(strings::TrimSpace(u->Hostname()));
  if (host.empty() || !isMakerHost(host)) return false;
  if (host.starts_with("cdn.") || host.starts_with("mp.")) return true;
  return strings::Contains(strings::ToLower(strings::TrimSpace(u->EscapedPath())), "/cdn/");
}

void normalizeKestrovaFileSource(const model::Modpack* pack, model::File& f) {
  if (!strings::EqualFold(strings::TrimSpace(f.Source), "kestrova")) return;
  if (pack && pack->Published && isKestrovaDownloadURL(f.URL)) return;
  f.Source = "local";
}

void preserveCatalogIdentity(model::File& target, const model::File& old) {
  for (auto m : {&model::File::Version, &model::File::ProjectID, &model::File::VersionID, &model::File::Provision,
                 &model::File::ArtifactID, &model::File::OriginPath}) {
    if (strings::TrimSpace(target.*m).empty()) target.*m = old.*m;
  }
}

void applyCatalogMetadata(model::File& target, const model::File& remembered) {
  for (auto m : {&model::File::Name, &model::File::Description, &model::File::IconURL, &model::File::LocalIcon}) {
    if (strings::TrimSpace(target.*m).empty() && !strings::TrimSpace(remembered.*m).empty()) target.*m = remembered.*m;
  }
  if (catalogSourceRank(remembered.Source) > catalogSourceRank(target.Source)) target.Source = remembered.Source;
  if (strings::TrimSpace(target.URL).empty() && !strings::TrimSpace(remembered.URL).empty()) target.URL = remembered.URL;
  if (remembered.Required) target.Required = true;
  preserveCatalogIdentity(target, remembered);
}

void mergeRememberedCatalogMetadata(model::Modpack* pack, std::string_view packDir) {
  if (!pack) return;
  auto remembered = readRememberedMeta(packDir);
  if (!remembered) return;
  const std::string a = strings::TrimSpace(remembered->PackID), b = strings::TrimSpace(pack->PackID);
  if (!a.empty() && !b.empty() && !strings::EqualFold(a, b)) return;

  std::map<std::string, model::File> byPath;
  std::map<std::string, model::File> byHash;
  for (model::File f : remembered->Files) {
    if (!isSyncFileType(f.Type)) continue;
    normalizeKestrovaFileSource(pack, f);
    const int rank = catalogSourceRank(f.Source);
    if (rank == 0) continue;
    if (auto p = strings::TrimSpace(f.Path); !p.empty()) byPath[p] = f;
    if (auto h = hashKey(f.SHA256); !h.empty()) {
      auto it = byHash.find(h);
      if (it == byHash.end()) byHash.emplace(h, f);
      else if (rank > catalogSourceRank(it->second.Source)) it->second = f;
    }
  }
  if (byPath.empty() && byHash.empty()) return;
  for (model::File& f : pack->Files) {
    if (!isSyncFileType(f.Type) || catalogSourceRank(f.Source) >= 2) continue;
    if (auto it = byPath.find(strings::TrimSpace(f.Path)); it != byPath.end()) {
      applyCatalogMetadata(f, it->second);
    } else if (auto h = byHash.find(hashKey(f.SHA256)); h != byHash.end()) {
      applyCatalogMetadata(f, h->second);
    }
  }
}

void mergeCatalogFileEntry(model::File& base, const model::File& in) {
  for (auto m : {&model::File::Name, &model::File::Description, &model::File::IconURL, &model::File::LocalIcon,
                 &model::File::Version, &model::File::URL, &model::File::SHA256}) {
    if (!strings::TrimSpace(in.*m).empty()) base.*m = in.*m;
  }
  if (catalogSourceRank(in.Source) >= catalogSourceRank(base.Source)) base.Source = in.Source;
  if (in.Required) base.Required = true;
  if (in.Size > 0) base.Size = in.Size;
  preserveCatalogIdentity(base, in);
}

model::Modpack MergePackCatalogFiles(const model::Modpack& base, const model::Modpack& incoming) {
  model::Modpack out = base;
  if (strings::TrimSpace(out.PackID).empty()) out.PackID = strings::TrimSpace(incoming.PackID);
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < out.Files.size(); ++i) {
    if (auto p = strings::TrimSpace(out.Files[i].Path); !p.empty()) index[p] = i;
  }
  for (const model::File& in : incoming.Files) {
    const std::string p = strings::TrimSpace(in.Path);
    if (p.empty()) continue;
    if (auto it = index.find(p); it != index.end()) {
      mergeCatalogFileEntry(out.Files[it->second], in);
    } else {
      out.Files.push_back(in);
      index[p] = out.Files.size() - 1;
    }
  }
  return out;
}

}  // namespace kx::mine::modload
