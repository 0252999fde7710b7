// The catalog of published packs: pass-through reads, install badges,
// bringing a local copy up to date, installs, reviews and owner edits.
#include "backend/mine/modload/identity.h"
#include "backend/mine/modload/meta.h"
#include "backend/server/modpacks/service.h"
#include "backend/velkapi/modpacks/client.h"
#include "backend/velkapi/profile/profile_api.h"
#include "backend/velkapi/profile/transport_export.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"

namespace kx::server::modpacks {

using namespace kx::strings;

namespace ml = kx::mine::modload;

// Defined in service.cpp, where a mutex guards the stored pointer. The caller gets its own shared
// pointer, so an installer replaced in mid-install lives until that install returns.
std::shared_ptr<PublishedBuildInstaller> publishedBuildInstaller();

// Both sides of a fingerprint comparison pass through here, so " AbC " and "abc" are equal. A
// blank value comes out empty, which the callers read as "no fingerprint known" and not as a value
// to match.
std::string normalizePackFingerprint(std::string_view fp) { return ToLower(TrimSpaceView(fp)); }

// Keeps its own copy of the entries; the two maps hold positions in that copy, so entries_ must
// not be reordered or shortened afterwards. With duplicate fingerprints or IDs, try_emplace keeps
// the first one listed.
localPackIndex::localPackIndex(const std::vector<localPackMatchEntry>& entries) : entries_(entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    // Packs without a fingerprint stay out of this map, otherwise they would all share the empty
    // key.
    if (auto fp = normalizePackFingerprint(entries[i].fingerprint); !fp.empty()) byFingerprint_.try_emplace(fp, i);
    byID_.try_emplace(ASCIIToLower(TrimSpaceView(entries[i].packID)), i);
  }
}

// Looks for the same content first and the same ID second. A remote build "ABC" under uuid X
// matches a local pack Y whose fingerprint is "abc", and the answer is "installed" with
// LocalPackID Y. With no match in either map LocalPackID stays empty and the status is
// "not_installed".
RemoteInstallStatus localPackIndex::Resolve(std::string_view uuidIn, std::string_view fingerprint, bool owned) const {
  const std::string uuid = TrimSpace(uuidIn);
  const std::string fp = normalizePackFingerprint(fingerprint);
  RemoteInstallStatus r{uuid, "not_installed", ""};
  // For the user's own pack equal content under another ID does not count; only the ID lookup
  // below can tie it to a local pack.
  if (!owned && !fp.empty())
    if (auto it = byFingerprint_.find(fp); it != byFingerprint_.end()) {
      r.LocalPackID = entries_[it->second].packID;
      r.Status = "installed";
      return r;
    }
  if (auto it = byID_.find(ASCIIToLower(uuid)); it != byID_.end()) {
    const auto& e = entries_[it->second];
    r.LocalPackID = e.packID;
    const std::string local = normalizePackFingerprint(e.fingerprint);
    // An update is reported only when both fingerprints are known and differ. Remote "b2" against
    // local "a1" gives "update_available"; if either one is blank there is nothing to compare, and
    // the pack counts as "installed".
    r.Status = !fp.empty() && !local.empty() && fp != local ? "update_available" : "installed";
  }
  return r;
}

// Builds a whole index for one lookup, which is fine for a single pack. Callers with many queries
// should build one localPackIndex and reuse it, as ResolveRemoteInstallStatuses does.
RemoteInstallStatus resolveRemoteInstallStatus(std::string_view uuid, std::string_view fingerprint,
                                               const std::vector<localPackMatchEntry>& entries, bool owned) {
  return localPackIndex(entries).Resolve(uuid, fingerprint, owned);
}

// The first field that is not blank wins, so the order of this list is the order of preference. An
// empty result means the catalog gave no fingerprint, and no update can then be detected.
std::string remoteFingerprintFromInfo(const vm::PublishedMetaInfo& info) {
  for (const auto* s : {&info.Fingerprint, &info.Modpack.FingerprintHash, &info.Modpack.Fingerprint})
    if (auto n = normalizePackFingerprint(*s); !n.empty()) return n;
  return "";
}

// Reads every local pack once and reduces it to what the index needs. It loads the metadata of
// each pack, so callers fetch the list once per request and pass it around.
Result<std::vector<localPackMatchEntry>> Service::listLocalPackMatchEntries() {
  if (!ensureModload()) return Fail("modpack manager is nil");
  auto cards = KX_TRY(ml::AllPacks());
  std::vector<localPackMatchEntry> out;
  out.reserve(cards.size());
  for (const auto& c : cards) {
    std::string id = TrimSpace(c.PackID);
    if (id.empty()) continue;
    localPackMatchEntry e{id, "", false};
    // A pack whose metadata cannot be loaded stays in the list with an empty fingerprint. It can
    // still be found by ID, and then shows as "installed" without an update offer.
    if (auto p = ml::GetPack(id)) {
      e.fingerprint = TrimSpace(p->Modpack.PackFingerprint);
      e.published = p->Modpack.Published;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Decides ownership from the cheapest source that can answer: the cache, the author ID sent with
// the query, the catalog entry, and last the local pack. The cache belongs to one request and is
// keyed by the trimmed uuid, so a repeated uuid gets its first answer even if its author ID
// differs.
bool Service::queryIsOwnedByCurrentUser(const Context& ctx, std::string_view uuidIn, std::string_view authorID,
                                        std::string_view publicIDIn, std::map<std::string, bool>& cache) {
  const std::string uuid = TrimSpace(uuidIn);
  if (uuid.empty()) return false;
  if (auto it = cache.find(uuid); it != cache.end()) return it->second;
  const std::string me = TrimSpace(publicIDIn);
  bool owned = false;
  // Without a public ID for the current user nothing counts as owned, and neither the catalog nor
  // the local pack is asked.
  if (!me.empty()) {
    if (auto a = TrimSpace(authorID); !a.empty()) {
      // A query that names its author costs no request. Only a blank author ID leads to the
      // catalog fetch in the next branch.
      owned = a == me;
    } else if (auto d = vm::GetPublished(ctx, uuid)) {
      owned = isRemoteOwnedBy(me, effectivePublishedModpack(*d));
    }
    // A local copy that the user may edit also makes the pack theirs, even when the author check
    // said no or the catalog could not be reached.
    if (!owned && ensureModload())
      if (auto p = ml::GetPack(uuid)) owned = ml::CanCurrentUserEditPack(p->Modpack);
  }
  // Negative answers are kept too, including those after a failed fetch, so one uuid causes at
  // most one catalog request per cache.
  cache[uuid] = owned;
  return owned;
}

// Gives one status per query, in the order of the queries, so the caller can pair them by
// position. The 30 seconds are shared by the whole batch, not granted to each query.
Result<std::vector<RemoteInstallStatus>> Service::ResolveRemoteInstallStatuses(
    const std::vector<RemoteInstallQuery>& qs) {
  ScopedContext c(ctxOrBackground(), std::chrono::seconds(30));
  std::string me;
  // A failed identity lookup is not an error here: the ID stays empty, each pack is treated as
  // someone else's, and the badges are still computed.
  if (auto id = ml::CurrentPublicIDString(c)) me = TrimSpace(*id);
  auto entries = KX_TRY(listLocalPackMatchEntries());
  // A catalog page matches every card against every local pack.
  const localPackIndex index(entries);
  std::map<std::string, bool> cache;
  std::vector<RemoteInstallStatus> out;
  out.reserve(qs.size());
  for (const auto& q : qs) {
    const std::string uuid = TrimSpace(q.UUID);
    const bool owned = queryIsOwnedByCurrentUser(c, uuid, q.AuthorID, me, cache);
    out.push_back(index.Resolve(uuid, q.Fingerprint, owned));
  }
  return out;
}

// Compares one local pack with its catalog entry. A result with applies false means "nothing to
// compare" and is no error: the pack is not there, the user may edit it, the catalog gave no
// metadata, or the metadata has no fingerprint.
Result<Service::UpdateCheck> Service::resolveLocalPublishedUpdateStatus(
    const Context& ctx, const std::string& id, const std::vector<localPackMatchEntry>& entries) {
  if (!ensureModload()) return Fail("modpack manager is nil");
  auto p = ml::GetPack(id);
  // Packs the user can edit are left out, so an update never gets offered over the author's own
  // working copy. This is also why owned is passed as false below.
  if (!p || ml::CanCurrentUserEditPack(p->Modpack)) return UpdateCheck{};
  auto info = vm::ResolvePublishedMeta(ctx, id);
  if (!info) return UpdateCheck{};
  const std::string fp = remoteFingerprintFromInfo(*info);
  if (fp.empty()) return UpdateCheck{};
  return UpdateCheck{resolveRemoteInstallStatus(id, fp, entries, false), true};
}

// Blank IDs, packs where the check does not apply and failed checks drop out, so the result may be
// shorter than ids. Match it by the ID inside each status, not by position.
Result<std::vector<RemoteInstallStatus>> Service::ResolveLocalPublishedUpdateStatuses(
    const std::vector<std::string>& ids) {
  auto entries = KX_TRY(listLocalPackMatchEntries());
  ScopedContext c(ctxOrBackground(), std::chrono::seconds(45));
  std::vector<RemoteInstallStatus> out;
  for (const auto& raw : ids) {
    const std::string id = TrimSpace(raw);
    if (id.empty()) continue;
    auto r = resolveLocalPublishedUpdateStatus(c, id, entries);
    if (!r) {
      // One pack's failure is only logged, so the remaining packs still get their answer.
      log::Printf("[modpacks] published update check failed packId=%s: %v", id, r.error());
      continue;
    }
    if (r->applies) out.push_back(std::move(r->status));
  }
  return out;
}

namespace {

// The installer is registered at run time through SetPublishedBuildInstaller, so its absence is an
// ordinary error. The local pointer keeps it alive for the whole call.
Result<std::string> installPublished(const Context& ctx, const std::string& uuid, std::uint64_t build,
                                     const InstallProgress& progress) {
  auto in = publishedBuildInstaller();
  if (!in) return Fail("published pack installs are not available: pack file sync is not started");
  return in->InstallPublishedBuildWithProgress(ctx, uuid, build, progress);
}

}  // namespace

// Checks, installs if needed, then checks again. The 900 seconds cover all three steps together. A
// pack to which the check does not apply returns "skipped", and one already current returns its
// status without any install.
Result<RemoteInstallStatus> Service::EnsurePublishedPackCurrent(const std::string& idIn) {
  const std::string id = TrimSpace(idIn);
  if (id.empty()) return Fail("packId is empty");
  ScopedContext c(ctxOrBackground(), std::chrono::seconds(900));
  auto entries = KX_TRY(listLocalPackMatchEntries());
  auto check = KX_TRY(resolveLocalPublishedUpdateStatus(c, id, entries));
  if (!check.applies) return RemoteInstallStatus{id, "skipped", ""};
  if (check.status.Status != "update_available") return check.status;
  KX_CHECK(installPublished(c, id, 0, progressFn()));
  recordRemoteDownloadBestEffort(c, id);
  // From here on the install has succeeded. If the second check cannot be made, this plain
  // "installed" answer is returned in place of an error.
  const RemoteInstallStatus installed{id, "installed", id};
  // The list from before the install still holds the old fingerprint and would report the same
  // update again, so it is read anew.
  auto after = listLocalPackMatchEntries();
  if (!after) return installed;
  auto info = vm::ResolvePublishedMeta(c, id);
  if (!info) return installed;
  std::string me;
  if (auto m = ml::CurrentPublicIDString(c)) me = TrimSpace(*m);
  std::map<std::string, bool> cache;
  // The author is not known here; the blank author ID makes the ownership check ask the catalog
  // entry itself.
  const bool owned = queryIsOwnedByCurrentUser(c, id, "", me, cache);
  return resolveRemoteInstallStatus(id, remoteFingerprintFromInfo(*info), *after, owned);
}

// The download is recorded only once the installed pack has been read back from the local store,
// because KX_TRY returns before that line on failure.
Result<CreatePackResponse> Service::InstallRemotePublishedBuild(const std::string& uuid, std::uint64_t build) {
  const Context ctx = ctxOrBackground();
  auto localID = KX_TRY(installPublished(ctx, uuid, build, progressFn()));
  if (!ensureModload()) return Fail("modpack manager is nil");
  auto p = KX_TRY(ml::GetPack(TrimSpace(localID)));
  recordRemoteDownloadBestEffort(ctx, uuid);
  return CreatePackResponse{TrimSpace(p.PackID), TrimSpace(p.Folder)};
}

// Passes build 0, the same value EnsurePublishedPackCurrent uses when no particular build is asked
// for.
Result<CreatePackResponse> Service::InstallRemotePublished(const std::string& uuid) {
  return InstallRemotePublishedBuild(uuid, 0);
}

// Returns nothing on purpose of its callers: the pack is already installed by then, and a failed
// count must not turn that into an error. The outcome goes to the log only.
void Service::recordRemoteDownloadBestEffort(const Context& ctx, std::string_view uuidIn) {
  const std::string uuid = TrimSpace(uuidIn);
  if (uuid.empty()) return;
  auto r = vm::RecordDownload(ctx, uuid);
  if (!r) log::Printf("[modpacks] download record failed uuid=%s: %v", uuid, r.error());
  else log::Printf("[modpacks] download record uuid=%s status=%v", uuid, *r);
}

// ------------------------------------------------------------ pass-through reads

Result<vm::PublishedModpackListResponse> Service::ListRemote(const vm::PublicListQuery& q) {
  return vm::ListPublished(ctxOrBackground(), q);
}
Result<vm::PublishedModpackDetailResponse> Service::GetRemote(const std::string& uuid) {
  return vm::GetPublished(ctxOrBackground(), uuid);
}
Result<vm::PublishedModpackListResponse> Service::ListMineRemote() { return vm::ListMine(ctxOrBackground()); }
Result<vm::CategoriesResponse> Service::ListRemoteCategories() { return vm::ListCategories(ctxOrBackground()); }

Result<json::Bytes> Service::GetRemoteMeta(const std::string& uuid) {
  auto b = KX_TRY(vm::GetMeta(ctxOrBackground(), uuid));
  return json::Bytes(b.begin(), b.end());
}

// Fetches the same bytes as GetRemoteMeta but decodes them into a pack model, so malformed
// metadata fails here and not in the caller.
Result<model::Modpack> Service::GetRemoteMetaPack(const std::string& uuid) {
  auto b = KX_TRY(vm::GetMeta(ctxOrBackground(), uuid));
  return ml::DecodeMetaBytes(b);
}

// ------------------------------------------------------------ reviews and edits

Status Service::ensureCanWriteReviews(const Context& ctx) {
  namespace vp = velkapi::profile;
  // When the ban list cannot be fetched, KX_TRY returns that error and the review is refused as
  // well.
  auto bans = KX_TRY(vp::DoJSON<vp::ModerationBansResponse>(ctx, "GET", vp::kModerationBansPath));
  // The reason from the ban becomes the error text the caller receives.
  if (auto [blocked, reason] = bans.ReviewBlocked(); blocked) return Fail(reason);
  return Ok();
}

Result<vm::ReviewsResponse> Service::ListRemoteReviews(const std::string& uuid, std::int64_t page,
                                                       std::int64_t perPage, const std::string& sort) {
  return vm::ListReviews(ctxOrBackground(), uuid, page, perPage, sort);
}
Result<vm::StatusResponse> Service::UpsertRemoteReview(const std::string& uuid, const vm::ReviewUpsertRequest& req) {
  const Context ctx = ctxOrBackground();
  // Runs before the write and ends the call on failure, so a blocked user's review is not sent.
  KX_CHECK(ensureCanWriteReviews(ctx));
  return vm::UpsertReview(ctx, uuid, req.Rating, req.Comment);
}
Status Service::DeleteRemoteReview(const std::string& uuid) { return vm::DeleteReview(ctxOrBackground(), uuid); }
Result<vm::StatusResponse> Service::UpsertRemoteReviewReply(const std::string& uuid, const std::string& reviewID,
                                                            const vm::ReviewReplyRequest& req) {
  return vm::UpsertReviewReply(ctxOrBackground(), uuid, reviewID, req.Comment);
}
Status Service::DeleteRemoteReviewReply(const std::string& uuid, const std::string& reviewID) {
  return vm::DeleteReviewReply(ctxOrBackground(), uuid, reviewID);
}
Result<vm::StatusResponse> Service::LikeRemoteReview(const std::string& uuid, const std::string& reviewID) {
  return vm::LikeReview(ctxOrBackground(), uuid, reviewID);
}
Status Service::UnlikeRemoteReview(const std::string& uuid, const std::string& reviewID) {
  return vm::UnlikeReview(ctxOrBackground(), uuid, reviewID);
}
Result<vm::StatusResponse> Service::ReportRemoteModpack(const std::string& uuid, const vm::ReportRequest& req) {
  return vm::ReportModpack(ctxOrBackground(), uuid, req.Reason, req.OtherReason, req.Details);
}
Result<vm::StatusResponse> Service::ReportRemoteReview(const std::string& uuid, const std::string& reviewID,
                                                       const vm::ReportRequest& req) {
  return vm::ReportReview(ctxOrBackground(), uuid, reviewID, req.Reason, req.OtherReason, req.Details);
}
Result<vm::UpdatePublishedResponse> Service::UpdateRemote(const std::string& uuid,
                                                          const vm::UpdatePublishedRequest& req) {
  return vm::UpdatePublished(ctxOrBackground(), uuid, req);
}
Result<vm::UpdateLogoResponse> Service::UpdateRemoteLogo(const std::string& uuid, const vm::UpdateLogoRequest& req) {
  return vm::UpdateLogo(ctxOrBackground(), uuid, req);
}

// The catalog entry goes first. If that fails, the local published flag stays as it was; the other
// order could mark a pack unpublished while it is still listed.
Status Service::DeleteRemotePublished(const std::string& uuid) {
  KX_CHECK(vm::DeletePublished(ctxOrBackground(), uuid));
  // setPackPublishedFlag takes a raw JSON argument, so the uuid is encoded as a JSON string first.
  auto st = setPackPublishedFlag(json::Raw{json::Marshal(uuid)}, false);
  // Without a local copy there is no flag to clear, and the failure is ignored. With one, the
  // caller is told that only the remote half succeeded.
  if (!st && ml::HasPack(TrimSpace(uuid)))
    return Fail(Errorf("deleted remotely, but failed to update local meta.vekta: %w", st.error()));
  return Ok();
}

}  // namespace kx::server::modpacks
