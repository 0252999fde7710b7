// Answers to other launchers' requests for this user's packs: who is
// answered without asking, and the pack record reply.
#include "backend/addons/config/config.h"
#include "backend/addons/config/endpoint.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/store.h"
#include "backend/server/filesync/log.h"
#include "backend/server/filesync/service.h"
#include "backend/server/filesync/sync.h"
#include "backend/velkapi/client.h"
#include "backend/velkapi/friends/client.h"
#include "backend/velkapi/relay/status.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::server::filesync {

namespace ml = mine::modload;
using strings::EqualFold;
using strings::ToLower;
using strings::TrimSpace;

bool Service::hostingWorldOpenForAll() {
  const auto st = velkapi::relay::GetRuntimeStatus();
  return st.Active && st.Role == "host" && st.Share && st.Share->Enabled && EqualFold(TrimSpace(st.CanConnect), "all");
}

Result<bool> Service::isFriendUserID(std::int64_t userID) {
  if (userID <= 0) return false;
  ScopedContext limit(WindowContext(), opts_.timings.friendsCall);
  auto list = KX_TRY(velkapi::friends::ListFriends(limit));
  for (const auto& f : list.friends)
    if (f.user_id == userID) return true;
  return false;
}

Service::PolicyDecision Service::decideIncomingRequestPolicy(std::int64_t userID) {
  if (hostingWorldOpenForAll()) return {true, true, std::nullopt};
  const std::string mode = ToLower(TrimSpace(config::Cfg().ModpackGet));
  if (mode == "all") return {true, true, std::nullopt};
  if (mode == "friends") {
    if (userID <= 0) return {true, false, std::nullopt};
    auto f = isFriendUserID(userID);
    if (!f) return {false, false, f.error()};
    return {true, *f, std::nullopt};
  }
  return {false, false, std::nullopt};
}

Result<IncomingRequestPolicy> Service::GetIncomingRequestPolicy(std::int64_t fromUserID) {
  auto d = decideIncomingRequestPolicy(fromUserID);
  if (d.err) return Fail(*d.err);
  return IncomingRequestPolicy{d.autoAnswer, d.allow};
}

Status Service::RespondMeta(std::string requestID, std::int64_t fromUserID, std::string buildUUID, bool allow) {
  syncLogf("RespondMeta: requestId=%q fromUserId=%d buildUuid=%q allow=%v", requestID, fromUserID, buildUUID, allow);
  KX_CHECK(ensureWS());
  const std::string id = TrimSpace(requestID);
  if (!allow) return sendWS("meta_response", id, fromUserID, R"({"allow":false})");

  auto pack = getPackByUUID(TrimSpace(buildUUID));
  if (!pack) return Fail(Sprintf("pack %s not found", buildUUID));
  if (auto st = ml::RefreshTrackedFilesForPack(pack->PackID); !st) {
    syncLogf("RespondMeta tracked refresh failed (continuing): packId=%q err=%v", pack->PackID, st.error());
  } else if (auto fresh = getPackByUUID(TrimSpace(buildUUID))) {
    pack = std::move(fresh);
  }
  const std::string raw = KX_TRY(ReadFile(JoinPath({pack->Folder, std::string(ml::kRecordFile)})));
  const std::string encoded = KX_TRY(gzipAndBase64(raw));
  auto frames = KX_TRY(buildMetaResponseMessages(id, fromUserID, encoded));

  std::vector<std::string> wire;
  size_t minBytes = 0, maxBytes = 0;
  for (const auto& f : frames) {
    wire.push_back(json::Marshal(f));
    const size_t n = wire.back().size();
    minBytes = minBytes == 0 ? n : std::min(minBytes, n);
    maxBytes = std::max(maxBytes, n);
  }
  syncLogf(
      "RespondMeta chunk plan: requestId=%q chunks=%d encodedBytes=%d minMessageBytes=%d maxMessageBytes=%d "
      "limit=%d",
      id, frames.size(), encoded.size(), minBytes, maxBytes, kMaxMetaMessageBytes);
  for (size_t i = 0; i < frames.size(); ++i) {
    auto d = json::Parse<metaResponseData>(frames[i].data.bytes);
    syncLogf("RespondMeta send chunk: requestId=%q chunk=%d/%d payloadLen=%d messageBytes=%d", id, i + 1,
             frames.size(), d ? d->payload.size() : 0, wire[i].size());
    KX_CHECK(sendWS(frames[i].type, frames[i].request_id, frames[i].target_user_id, frames[i].data.bytes));
  }
  return Ok();
}

Status Service::CancelChannel(std::string channelID) {
  const std::string token = KX_TRY(loadLauncherToken());
  const velkapi::Client c = velkapi::NewClient(config::GetEndpoint());
  return c.CancelFileChannel(Context::Background(), token, TrimSpace(channelID));
}

}  // namespace kx::server::filesync
