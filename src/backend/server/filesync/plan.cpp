// Where each file of a remote record comes from: already here, a public
// address, an archive of the record, or only the host.
#include <sys/stat.h>

#include <algorithm>

#include "backend/mine/modload/fsops.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/server/filesync/log.h"
#include "backend/server/filesync/sync.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::server::filesync {

namespace ml = mine::modload;
using strings::EqualFold;
using strings::ToLower;
using strings::TrimSpace;

// Works out where the files of a record can be fetched from: each entry is trimmed, checked
// against the pack folder, dropped if the disk already holds the same bytes, and otherwise put in
// the Direct, Artifact or Relay list. buildSyncPlanWithSources passes files, configs, worlds and
// overrides, in that order, through one Classifier, and the first entry for a path wins. Planning
// reads the disk and writes nothing, so callers run it again after a transfer to see what is still
// missing. Entries typed "file" or "config" are left out of the files pass unless their provision
// is "owner".
bool isAutoIncludedConfigEntry(const model::File& f) {
  const std::string type = ToLower(TrimSpace(f.Type));
  return (type == "file" || type == "config") && ToLower(TrimSpace(f.Provision)) != "owner";
}

std::pair<bool, std::optional<Error>> localFileMatches(const std::string& path, std::int64_t size,
                                                       std::string_view sha256) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {false, PathError("stat", path, errno)};
  // A directory or a wrong size is a plain mismatch, not an error, and it is settled before the
  // costly hash. Add looks at the flag alone, so a missing or unreadable file is fetched just like
  // a changed one.
  if (S_ISDIR(st.st_mode) || st.st_size != size) return {false, std::nullopt};
  auto sum = ml::fileSHA256(path);
  if (!sum) return {false, sum.error()};
  return {EqualFold(*sum, TrimSpace(sha256)), std::nullopt};
}

std::string chooseName(std::string_view name, std::string_view path) {
  std::string n = TrimSpace(name);
  return n.empty() ? ml::baseName(TrimSpace(path)) : n;
}

std::string chooseOriginPath(std::string_view origin, std::string_view path) {
  std::string o = TrimSpace(origin);
  return o.empty() ? TrimSpace(path) : o;
}

namespace {

struct Entry {
  std::string path, sha256, url, title, provision, origin, artifactID, source, projectID, versionID;
  std::int64_t size = 0;
};

class Classifier {
 public:
  Classifier(const std::string& packDir, const DirectSources* sources, const model::Modpack& rec)
      : packDir_(packDir), sources_(sources) {
    for (const auto& a : rec.Artifacts) {
      const std::string id = TrimSpace(a.ID);
      // Artifacts without an ID cannot be looked up and are left out; if an ID repeats, the last
      // one stays.
      if (!id.empty()) artifacts_[id] = a;
    }
  }

  // cacheArchive: the entry is an overrides archive, the one thing of a
  // remote record that lives in the pack's cache folder.
  void Add(Entry e, bool cacheArchive = false) {
    e.path = TrimSpace(e.path);
    e.sha256 = TrimSpace(e.sha256);
    e.url = TrimSpace(e.url);
    e.artifactID = TrimSpace(e.artifactID);
    e.origin = TrimSpace(e.origin);
    e.source = TrimSpace(e.source);
    e.projectID = TrimSpace(e.projectID);
    e.versionID = TrimSpace(e.versionID);
    e.title = TrimSpace(e.title);
    e.provision = ToLower(TrimSpace(e.provision));
    // An entry without a path or hash, with a negative size, or at a personal runtime path enters
    // none of the lists, so later checks do not count it as missing. Size 0 is valid.
    if (e.path.empty() || e.sha256.empty() || e.size < 0 || model::IsPersonalRuntimePath(e.path)) return;
    if (!seen_.insert(e.path).second) return;
    auto target = SafeJoin(packDir_, e.path);
    if (!target) {
      syncLogf("skip unsafe path in remote meta: %q (%v)", e.path, target.error());
      return;
    }
    // The pack's own record and cache are this launcher's: a remote entry
    // there would be written over them.
    if (auto rel = RelPath(CleanPath(packDir_), *target); !cacheArchive && rel && ml::mods::IsPackBookkeeping(*rel)) {
      syncLogf("skip the pack's own file in remote meta: %q", e.path);
      return;
    }
    if (localFileMatches(*target, e.size, e.sha256).first) return;
    const FileDescriptor desc{e.path, e.size, e.sha256};
    // end() stands for "no artifact". artifactItem dereferences art, so test it against end()
    // before each call.
    auto art = e.artifactID.empty() ? artifacts_.end() : artifacts_.find(e.artifactID);
    auto artifactItem = [&] {
      plan.Artifact.push_back({desc, art->second, chooseOriginPath(e.origin, e.path), *target});
    };
    // The order of these tests is the priority. A URL with provision "" goes to Direct; provision
    // "artifact" with a known artifact that has a URL goes to Artifact; after that come the
    // caller's sources, then an artifact without those conditions, and last Relay.
    if (!e.url.empty() && (e.provision.empty() || e.provision == "direct")) {
      plan.Direct.push_back({desc, e.url, e.source, e.projectID, e.versionID, std::nullopt, *target, e.title});
      return;
    }
    if (e.provision == "artifact" && art != artifacts_.end() && !TrimSpace(art->second.URL).empty()) {
      artifactItem();
      return;
    }
    // With null sources this step is skipped, so a file whose address was known through them alone
    // falls to its artifact or to Relay.
    if (sources_) {
      if (auto s = sources_->find(e.path); s != sources_->end() && !TrimSpace(s->second.URL).empty()) {
        std::optional<std::map<std::string, std::string>> headers;
        if (!s->second.Headers.empty()) headers = s->second.Headers;
        plan.Direct.push_back(
            {desc, TrimSpace(s->second.URL), e.source, e.projectID, e.versionID, headers, *target, e.title});
        return;
      }
    }
    if (art != artifacts_.end()) {
      artifactItem();
      return;
    }
    plan.Relay.push_back(desc);
  }

  syncPlan plan;

 private:
  // Refers to the caller's string, which must outlive the Classifier.
  const std::string& packDir_;
  const DirectSources* sources_;
  std::map<std::string, model::Artifact> artifacts_;
  std::set<std::string> seen_;
};

}  // namespace

syncPlan buildSyncPlanWithSources(const std::string& packDir, const DirectSources* sources,
                                  const model::Modpack& rec) {
  Classifier c(packDir, sources, rec);
  for (const auto& f : rec.Files) {
    // Skipped before Add, so the path is not marked as seen and a Configs entry for it can still
    // be planned.
    if (isAutoIncludedConfigEntry(f)) continue;
    c.Add({f.Path, f.SHA256, f.URL, chooseName(f.Name, f.Path), f.Provision, f.OriginPath, f.ArtifactID, f.Source,
           f.ProjectID, f.VersionID, f.Size});
  }
  for (const auto& f : rec.Configs) {
    // "direct" lets the entry's own URL win. The artifact ID is empty, so without a URL or a
    // source the config ends up in Relay.
    c.Add({f.Path, f.SHA256, f.URL, ml::baseName(TrimSpace(f.Path)), "direct", f.Path, "", "", "", "", f.Size});
  }
  for (const auto& w : rec.Worlds) {
    c.Add({w.Path, w.Download.SHA256, w.Download.URL, chooseName(w.Name, w.Path), "direct", w.Path, "", "", "", "",
           w.Download.Size});
  }
  for (const auto& o : rec.Overrides) {
    if (overrideFromArtifact(o)) continue;
    const std::string path = model::OverridePath(o);
    c.Add({path, o.SHA256, o.URL, "Конфигурация сборки", "direct", "", "", TrimSpace(o.Source), "", "", o.Size},
          model::IsOverridesArchivePath(path));
  }
  auto byPath = [](const auto& a, const auto& b) { return a.Desc.path < b.Desc.path; };
  std::stable_sort(c.plan.Direct.begin(), c.plan.Direct.end(), byPath);
  std::stable_sort(c.plan.Artifact.begin(), c.plan.Artifact.end(), byPath);
  std::stable_sort(c.plan.Relay.begin(), c.plan.Relay.end(),
                   [](const FileDescriptor& a, const FileDescriptor& b) { return a.path < b.path; });
  // A member of a local object is not moved implicitly on return; without std::move the three
  // lists would be copied.
  return std::move(c.plan);
}

}  // namespace kx::server::filesync
