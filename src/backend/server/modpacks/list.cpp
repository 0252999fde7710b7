// The pack list, the record's fields, the full view and the page state.
#include "backend/mine/install/metainstaller/client.h"
#include "backend/mine/modload/identity.h"
#include "backend/mine/modload/methods/fields.h"
#include "backend/server/modpacks/service.h"
#include "backend/velkapi/modpacks/client.h"
#include "backend/velkapi/profile/profile_api.h"
#include "backend/velkapi/profile/transport_export.h"
#include "core/strings.h"

namespace kx::server::modpacks {

using namespace kx::strings;

namespace ml = kx::mine::modload;
namespace mm = kx::mine::modload::methods;

// ------------------------------------------------------------ publishing's helpers

vm::PublishedModpack effectivePublishedModpack(const vm::PublishedModpackDetailResponse& d) {
  // The record can arrive in either of two members. Item counts as filled when it has an effective
  // UUID or a nonblank ID; otherwise Modpack is used.
  if (d.Item.EffectiveUUID().empty() && TrimSpace(d.Item.ID.String()).empty()) return d.Modpack;
  return d.Item;
}

// A blank key is refused first, since it would otherwise equal a blank author field. After that
// CanEdit alone is enough, or an exact match with the author's ID, name or public ID once both
// sides are trimmed.
bool isRemoteOwnedBy(std::string_view keyIn, const vm::PublishedModpack& p) {
  auto key = TrimSpaceView(keyIn);
  if (key.empty()) return false;
  if (p.CanEdit) return true;
  if (key == TrimSpaceView(p.AuthorID.String()) || key == TrimSpaceView(p.Author)) return true;
  return p.AuthorInfo && key == TrimSpaceView(p.AuthorInfo->PublicID.String());
}

// A mod is custom when its source is neither Modrinth nor CurseForge, and a blank source counts as
// custom. For example, a "MOD" from "CurseForge", a "mod" with no source and a "resourcepack" with
// no source give 1.
std::int64_t countCustomMods(const model::Modpack& pack) {
  std::int64_t n = 0;
  for (const auto& f : pack.Files) {
    if (!EqualFold(TrimSpaceView(f.Type), "mod")) continue;
    auto src = ToLower(TrimSpaceView(f.Source));
    if (src != "modrinth" && src != "curseforge") ++n;
  }
  return n;
}

// ------------------------------------------------------------ list

Result<std::vector<PackInfo>> Service::listAllPacks() {
  KX_CHECK(ensureModload());
  auto cards = KX_TRY(ml::AllPacks());
  const std::string me = currentAuthorPublicIDString();
  for (auto& c : cards) {
    // A first answer from the card's author alone; it stands only when the full record below
    // cannot be loaded.
    c.CatEdit = canEditPack(me, c.Author);
    if (auto p = ml::GetPack(c.PackID)) {
      c.CatEdit = ml::CanCurrentUserEditPack(p->Modpack);
      c.Icon = mm::ResolvePackIconForUI(p->Folder, p->Modpack.Icon);
    }
  }
  return cards;
}

Result<std::vector<PackInfo>> Service::List() { return listAllPacks(); }

// Builds the whole list and cuts one page out of it, so each call costs as much as List. With 45
// packs, limit 20 and page 3, TotalPages is 64 / 20 = 3, the slice runs from 40 to 45 and Count is
// 5.
Result<ListPageResponse> Service::ListPage(std::int64_t page, std::int64_t limit) {
  auto all = KX_TRY(listAllPacks());
  ListPageResponse r;
  // Zero or a negative limit means 20, and larger requests are capped at 200, which also keeps the
  // division below away from zero.
  r.Limit = limit <= 0 ? 20 : std::min<std::int64_t>(limit, 200);
  r.Page = page <= 0 ? 1 : page;
  r.Total = static_cast<std::int64_t>(all.size());
  if (all.empty()) {
    r.Total = 0;
    return r;
  }
  r.TotalPages = (r.Total + r.Limit - 1) / r.Limit;
  // A page past the end returns the totals with no items instead of an error. It also keeps the
  // iterators below inside the list.
  if (r.Page > r.TotalPages) return r;
  const std::int64_t from = (r.Page - 1) * r.Limit;
  const std::int64_t to = std::min(from + r.Limit, r.Total);
  r.Items.assign(all.begin() + from, all.begin() + to);
  r.Count = to - from;
  return r;
}

Result<std::vector<mm::ModloaderEntry>> Service::ListAvailableModloaders(const std::string& mc) {
  return mm::ListAvailableModloaders(ctxOrBackground(), installer(), mc);
}

Result<std::vector<mm::ModloaderVersionInfo>> Service::ListAvailableModloaderVersions(const std::string& mc,
                                                                                      const std::string& loader) {
  return mm::ListAvailableModloaderVersions(ctxOrBackground(), installer(), mc, loader);
}

// ------------------------------------------------------------ fields

namespace {

using TextSetter = Status (*)(std::string_view, std::string_view);

}  // namespace

// The text setters' two forms: (pack, value), or the value alone in the
// pack slot for the last pack.
static Status setText(Service& s, const json::Raw& pack, const std::string& value, TextSetter set,
                      std::string_view noContext) {
  // The short form is considered only when value is blank, and the pack slot must then decode as a
  // JSON string with visible text. Thus the slot "My pack" with a blank value sets "My pack" on
  // the last pack.
  if (TrimSpace(value).empty()) {
    std::string text;
    if (json::Unmarshal(TrimSpaceView(pack.bytes), text) && !TrimSpace(text).empty()) {
      std::string last = s.getLastPackID();
      if (last.empty()) return Fail(std::string(noContext));
      return set(last, TrimSpace(text));
    }
  }
  auto id = KX_TRY(s.resolvePackIDArg(pack));
  s.setLastPackID(id);
  // The value goes on untrimmed here, unlike in the short form above.
  return set(id, value);
}

Status Service::SetMetaName(const json::Raw& pack, const std::string& name) {
  return setText(*this, pack, name, &mm::SetMetaName,
                 "empty name (and no active pack context); call SetMetaName(packId, name)");
}

Status Service::SetMetaDescription(const json::Raw& pack, const std::string& text) {
  return setText(*this, pack, text, &mm::SetMetaDescription,
                 "empty description (and no active pack context); call SetMetaDescription(packId, description)");
}

Status Service::SetMetaShortDescription(const json::Raw& pack, const std::string& text) {
  return setText(*this, pack, text, &mm::SetMetaShortDescription,
                 "empty shortDescription (and no active pack context); call SetMetaShortDescription(packId, "
                 "shortDescription)");
}

Status Service::SetMetaPackVersion(const json::Raw& pack, const std::string& version) {
  return setText(*this, pack, version, &mm::SetMetaPackVersion,
                 "empty packVersion (and no active pack context); call SetMetaPackVersion(packId, packVersion)");
}

Status Service::SetMetaRecommendedRam(const json::Raw& pack, const std::optional<std::int64_t>& megabytes) {
  auto id = KX_TRY(resolvePackIDArg(pack));
  setLastPackID(id);
  // A missing number is passed on as 0.
  return mm::SetMetaRecommendedRam(id, megabytes.value_or(0));
}

Result<std::string> Service::SetPackIconBase64(const json::Raw& pack, const std::string& data) {
  auto id = KX_TRY(resolvePackIDArg(pack));
  setLastPackID(id);
  return mm::SetPackIconBase64(id, data);
}

Result<ml::PackVerifyResult> Service::VerifyPack(const json::Raw& pack) {
  auto id = KX_TRY(resolvePackIDArg(pack));
  setLastPackID(id);
  auto p = KX_TRY(ml::GetPack(id));
  return ml::VerifyPackFiles(p.Folder, &p.Modpack);
}

Result<mm::PackFull> Service::GetFull(const json::Raw& pack) {
  auto id = KX_TRY(resolvePackIDArg(pack));
  setLastPackID(id);
  // This context has only its own five-minute limit and does not take on any cancellation that
  // ctxOrBackground() may carry.
  ScopedContext c(Context::Background(), std::chrono::seconds(300));
  // The refresh comes first so that the metadata, icon and edit right below are taken from the
  // refreshed record.
  auto p = KX_TRY(refreshPack(c, id, true));
  mm::PackFull f;
  f.PackID = TrimSpace(p.PackID);
  f.Dir = TrimSpace(p.Folder);
  f.Meta = p.Modpack;
  f.Meta.Icon = mm::ResolvePackIconForUI(p.Folder, p.Modpack.Icon);
  f.SizeBytes = dirSizeBytes(f.Dir);
  f.CatEdit = ml::CanCurrentUserEditPack(p.Modpack);
  return f;
}

// ------------------------------------------------------------ page state

namespace {

constexpr std::string_view kOwnerOnly = "Публиковать может только владелец сборки";
constexpr std::string_view kAlreadyPublished = "Сборка уже опубликована";
constexpr std::string_view kCustomModsWarning =
    "В сборке есть кастомные моды: VelkAPI может потребовать отдельный доступ на публикацию таких файлов.";
constexpr std::string_view kNotFound = "Сборка не найдена локально или в каталоге";
constexpr std::string_view kForeign = "Это чужая опубликованная сборка";

}  // namespace

// Builds the state in layers: local record, catalogue record, fingerprints, publishing ban,
// install status. Later layers overwrite earlier ones, so their order matters. Only a blank id is
// an error; a lookup that fails leaves the values set so far.
Result<ModpackPageState> Service::GetPageState(const std::string& idIn) {
  const std::string id = TrimSpace(idIn);
  if (id.empty()) return Fail("packId is empty");
  ScopedContext c(ctxOrBackground(), std::chrono::seconds(20));
  ModpackPageState s;
  s.Kind = "remote_other";
  s.CanInstallResourcepacks = s.CanInstallMaps = true;
  s.RemoteUUID = id;
  if (auto me = ml::CurrentPublicIDString(c)) s.CurrentPublicID = TrimSpace(*me);

  // Records that the id itself named a local pack. IsInstalledLocal cannot stand in for it, as the
  // match at the end may change that field.
  bool local = false;
  if (ensureModload()) {
    if (auto p = ml::GetPack(id)) {
      local = true;
      s.IsInstalledLocal = true;
      s.LocalPackID = TrimSpace(p->PackID);
      s.IsPublished = p->Modpack.Published;
      s.LocalFingerprint = normalizePackFingerprint(p->Modpack.PackFingerprint);
      s.CanEdit = ml::CanCurrentUserEditPack(p->Modpack);
      s.CustomModsCount = countCustomMods(p->Modpack);
      s.HasCustomMods = s.RequiresCustomModPermission = s.CustomModsCount > 0;
      s.CanInstallMods = s.CanEdit;
      if (!s.CanEdit) {
        s.Kind = "local_other";
        s.PublishBlockReason = kOwnerOnly;
      } else if (p->Modpack.Published) {
        s.Kind = "local_own_published";
        s.CanEditPublication = s.CanDeletePublication = true;
        s.PublishBlockReason = kAlreadyPublished;
      } else {
        s.Kind = "local_own_unpublished";
        s.CanPublish = true;
        if (s.HasCustomMods) s.PublishWarning = kCustomModsWarning;
      }
    }
  }

  if (auto d = vm::GetPublished(c, id); !d) {
    // A local pack missing from the catalogue is normal before its first publication, so the
    // reason is set only when there is no local copy either.
    if (!local) s.PublishBlockReason = kNotFound;
  } else {
    const vm::PublishedModpack e = effectivePublishedModpack(*d);
    if (auto u = e.EffectiveUUID(); !u.empty()) s.RemoteUUID = u;
    s.RemoteStatus = TrimSpace(e.Status);
    // A hidden pack counts as published too: it has a catalogue record, just not a listed one.
    if (EqualFold(s.RemoteStatus, "published") || EqualFold(s.RemoteStatus, "hidden")) s.IsPublished = true;
    s.RemoteFingerprint = normalizePackFingerprint(e.FingerprintHash);
    if (s.RemoteFingerprint.empty()) s.RemoteFingerprint = normalizePackFingerprint(e.Fingerprint);
    // Without a known current user nothing remote is treated as owned, even when the record says
    // CanEdit.
    const bool mine = !s.CurrentPublicID.empty() && (e.CanEdit || isRemoteOwnedBy(s.CurrentPublicID, e));
    if (mine) {
      // Reads CanEdit as the local record left it, so this must run before the next line sets it.
      // An owner whose local copy is not editable gets "remote_own_published".
      s.Kind = local && s.CanEdit ? "local_own_published" : "remote_own_published";
      s.CanEdit = true;
      s.CanPublish = false;
      s.CanEditPublication = s.CanDeletePublication = s.CanInstallMods = true;
      s.PublishBlockReason = kAlreadyPublished;
    } else if (!s.CanEdit) {
      s.Kind = "remote_other";
      s.CanInstallMods = false;
      s.PublishBlockReason = kForeign;
    }
  }

  if (local && s.IsPublished) {
    ScopedContext rc(c.ctx(), std::chrono::seconds(120));
    // Replaces the stored fingerprint with the refreshed one for the comparison below; if the
    // refresh fails, the stored one stays.
    if (auto p = refreshPack(rc, id, true)) s.LocalFingerprint = normalizePackFingerprint(p->Modpack.PackFingerprint);
  }
  // True when both fingerprints are known and differ. With local "a1" and an empty remote value it
  // is false, so an unknown fingerprint reports no update.
  const bool both = !s.LocalFingerprint.empty() && !s.RemoteFingerprint.empty() &&
                    s.LocalFingerprint != s.RemoteFingerprint;
  // The same difference has two readings: for someone who can edit the publication, the catalogue
  // is behind; for anyone else, the local copy is. The two flags therefore cannot both be set.
  s.PublicationOutdated = s.IsPublished && s.CanEditPublication && s.IsInstalledLocal && both;
  s.RemoteUpdateAvailable = s.IsPublished && s.IsInstalledLocal && !s.CanEditPublication && both;

  // The ban is requested only while publishing is still allowed. A failed request changes nothing
  // here; ensureCanPublishModpacks asks again and stops the publication on such a failure.
  if (s.CanPublish) {
    if (auto bans = velkapi::profile::DoJSON<velkapi::profile::ModerationBansResponse>(c, "GET", velkapi::profile::kModerationBansPath)) {
      if (auto [blocked, reason] = bans->ModpackPublishBlocked(); blocked) {
        s.CanPublish = false;
        s.PublishBlockReason = reason;
      }
    }
  }

  if (auto entries = listLocalPackMatchEntries(); !entries) {
    s.InstallStatus = s.IsInstalledLocal ? "installed" : "not_installed";
  } else {
    const bool owned = s.CanEditPublication || (s.IsInstalledLocal && s.CanEdit);
    auto st = resolveRemoteInstallStatus(id, s.RemoteFingerprint, *entries, owned);
    s.InstallStatus = st.Status;
    // The match can find a copy whose local id differs from the requested one, so it may turn
    // IsInstalledLocal on after GetPack found nothing. A status other than "not_installed" without
    // a local id leaves both fields alone.
    if (!st.LocalPackID.empty()) {
      s.LocalPackID = st.LocalPackID;
      s.IsInstalledLocal = true;
    } else if (st.Status == "not_installed") {
      s.IsInstalledLocal = false;
      s.LocalPackID.clear();
    }
  }
  return s;
}

}  // namespace kx::server::modpacks
