// Inbound frames of the pack-sync link, and the cutting of a pack record
// reply into frames of at most 8192 bytes with its reassembly.
#include <zlib.h>

#include "backend/server/filesync/log.h"
#include "backend/server/filesync/service.h"
#include "core/base64.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::server::filesync {

using strings::TrimSpace;

std::int64_t senderOf(const genericWSMessage& m) {
  for (std::int64_t id : {m.from_user_id, m.sender_user_id, m.source_user_id, m.user_id})
    if (id > 0) return id;
  return 0;
}

const Error& errUnsolicitedReply() {
  static const Error e("meta_response: no pending request to this user");
  return e;
}

namespace {

// Undecodable data inside a known type leaves the record's fields empty.
template <class T>
T decodeData(const json::Raw& raw) {
  T v{};
  if (!raw.empty()) (void)json::Unmarshal(raw.bytes, v);
  return v;
}

bool isChannelFrame(std::string_view t) {
  return t == "channel_created" || t == "channel_joined" || t == "channel_progress" || t == "channel_completed" ||
         t == "channel_failed" || t == "channel_cancelled" || t == "channel_disconnected";
}

}  // namespace

void Service::handleWSMessage(std::string_view raw) {
  genericWSMessage m;
  if (!json::Unmarshal(raw, m)) return;
  const std::string type = TrimSpace(m.type);
  if (handleSessionWSMessage(type, m)) return;
  const std::int64_t sender = senderOf(m);
  const std::string requestID = TrimSpace(m.request_id);

  if (type == "ws_error") {
    auto d = decodeData<wsErrorData>(m.data);
    syncLogf("ws_error received: requestId=%q code=%q", d.request_id, d.code);
    // The server names the failed request inside the error record; an
    // envelope id is taken only when the record carries none.
    std::string failedID = TrimSpace(d.request_id);
    if (failedID.empty()) failedID = requestID;
    if (!failedID.empty()) {
      const Error err(Sprintf("ws_error: %s", TrimSpace(d.code)));
      std::lock_guard lk(mu_);
      if (auto it = metaWait.find(failedID); it != metaWait.end()) it->second.ch->TryPut({{}, err});
      if (auto it = filesWait.find(failedID); it != filesWait.end()) it->second.ch->TryPut({{}, err});
    }
    json::Value v = json::Value::object();
    v["data"] = decodeAny(m.data.bytes);
    emit("filesync:ws:error", json::Marshal(v));
    return;
  }

  if (type == "meta_request") {
    auto d = decodeData<metaRequestData>(m.data);
    auto p = decideIncomingRequestPolicy(sender);
    if (p.autoAnswer) {
      (void)RespondMeta(requestID, sender, TrimSpace(d.build_uuid), p.allow);
      return;
    }
    json::Value v = json::Value::object();
    v["requestId"] = requestID;
    v["fromUserId"] = sender;
    v["buildUuid"] = TrimSpace(d.build_uuid);
    v["fingerprint"] = TrimSpace(d.fingerprint);
    emit("filesync:prompt:meta_request", json::Marshal(v));
    return;
  }

  if (type == "files_request") {
    auto d = decodeData<filesRequestData>(m.data);
    auto p = decideIncomingRequestPolicy(sender);
    if (p.autoAnswer) {
      (void)RespondFiles(requestID, sender, TrimSpace(d.build_uuid), p.allow, d.files);
      return;
    }
    json::Value v = json::Value::object();
    v["requestId"] = requestID;
    v["fromUserId"] = sender;
    v["buildUuid"] = TrimSpace(d.build_uuid);
    v["files"] = json::Value::parse(json::Marshal(d.files));
    emit("filesync:prompt:files_request", json::Marshal(v));
    return;
  }

  if (type == "meta_response") {
    auto d = decodeData<metaResponseData>(m.data);
    syncLogf("meta_response inbound: requestId=%q fromUserId=%d allow=%v compression=%q payloadLen=%d chunk=%d/%d",
             requestID, sender, d.allow, d.compression, d.payload.size(), d.chunk_index + 1,
             std::max<std::int64_t>(d.chunk_count, 1));
    auto r = consumeMetaResponseChunk(requestID, sender, d);
    if (!r) {
      if (Is(r.error(), errUnsolicitedReply())) {
        syncLogf("meta_response ignored: requestId=%q fromUserId=%d: no pending meta_request to this user",
                 requestID, sender);
      } else {
        deliverMetaResponseErr(requestID, r.error());
      }
      return;
    }
    auto& [full, complete] = *r;
    if (!complete) {
      syncLogf("meta_response buffered: requestId=%q waitingForMore=true", requestID);
      return;
    }
    syncLogf("meta_response assembled: requestId=%q allow=%v compression=%q payloadLen=%d", requestID, full.allow,
             full.compression, full.payload.size());
    std::lock_guard lk(mu_);
    if (auto ch = replyChan(metaWait, requestID, sender)) ch->TryPut({full, std::nullopt});
    return;
  }

  if (type == "files_response") {
    auto d = decodeData<filesResponseData>(m.data);
    std::lock_guard lk(mu_);
    if (auto ch = replyChan(filesWait, requestID, sender)) {
      ch->TryPut({d, std::nullopt});
    } else {
      syncLogf("files_response ignored: requestId=%q fromUserId=%d: no pending files_request to this user",
               requestID, sender);
    }
    return;
  }

  if (isChannelFrame(type)) {
    if (!m.event.empty()) {
      auto ev = decodeData<channelCreatedEvent>(m.event);
      if (TrimSpace(ev.type).empty()) ev.type = type;
      if (type == "channel_created") deliverChannelCreated(ev);
    }
    json::Value decoded = decodeAny(m.event.bytes);
    json::Value v = json::Value::object();
    v["type"] = type;
    v["event"] = decoded;
    emit("filesync:channel:event", json::Marshal(v));
    json::Value details = json::Value::object();
    details["event"] = decoded;
    emitStatus(mapChannelStatus(type), std::move(details));
  }
}

// ------------------------------------------------------------ reassembly

Status validateMetaResponseChunk(const metaResponseData& d) {
  if (d.chunk_count < 0 || d.chunk_count > kMaxMetaChunks)
    return Fail(Sprintf("invalid meta response chunk count %d", d.chunk_count));
  const std::int64_t count = d.chunk_count <= 1 ? 1 : d.chunk_count;
  if (d.chunk_index < 0 || d.chunk_index >= count)
    return Fail(Sprintf("invalid meta response chunk index %d of %d", d.chunk_index, d.chunk_count));
  return Ok();
}

Result<std::pair<metaResponseData, bool>> Service::consumeMetaResponseChunk(std::string_view requestIDIn,
                                                                            std::int64_t sender,
                                                                            const metaResponseData& chunk) {
  const std::string id = TrimSpace(requestIDIn);
  std::lock_guard lk(mu_);
  if (!replyChan(metaWait, id, sender)) return Fail(errUnsolicitedReply());
  KX_CHECK(validateMetaResponseChunk(chunk));
  if (chunk.chunk_count <= 1) {
    metaChunks.erase(id);
    return std::pair{chunk, true};
  }
  auto it = metaChunks.find(id);
  if (it == metaChunks.end()) {
    metaResponseChunkState st;
    st.Allow = chunk.allow;
    st.Compression = TrimSpace(chunk.compression);
    st.ChunkCount = chunk.chunk_count;
    st.Parts.resize(static_cast<size_t>(chunk.chunk_count));
    st.Have.resize(static_cast<size_t>(chunk.chunk_count));
    it = metaChunks.emplace(id, std::move(st)).first;
  }
  auto& st = it->second;
  if (chunk.chunk_count != st.ChunkCount) {
    metaChunks.erase(it);
    return Fail(Sprintf("meta response chunk count mismatch for request %s", id));
  }
  if (chunk.allow != st.Allow) {
    metaChunks.erase(it);
    return Fail(Sprintf("meta response allow mismatch for request %s", id));
  }
  if (st.Compression.empty()) st.Compression = TrimSpace(chunk.compression);
  const auto i = static_cast<size_t>(chunk.chunk_index);
  // A part counts once even when its text is empty, so a repeat of it
  // cannot complete the reply early.
  if (!st.Have[i]) {
    if (chunk.payload.size() > kMaxRemoteMeta - st.Bytes) {
      metaChunks.erase(it);
      return Fail(Sprintf("meta response for request %s exceeds %d bytes", id, kMaxRemoteMeta));
    }
    st.Bytes += chunk.payload.size();
    st.Have[i] = true;
    st.Parts[i] = chunk.payload;
    ++st.Received;
  }
  if (st.Received < st.ChunkCount) return std::pair{metaResponseData{}, false};
  metaResponseData full;
  full.allow = st.Allow;
  full.compression = st.Compression;
  for (auto& p : st.Parts) full.payload += p;
  metaChunks.erase(it);
  return std::pair{std::move(full), true};
}

void Service::deliverMetaResponseErr(std::string_view requestID, const Error& err) {
  const std::string id = TrimSpace(requestID);
  std::lock_guard lk(mu_);
  metaChunks.erase(id);
  if (auto it = metaWait.find(id); it != metaWait.end()) it->second.ch->TryPut({{}, err});
}

// ------------------------------------------------------------ cutting

Result<std::string> gzipAndBase64(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail(Error("gzip: init failed"));
  std::string out;
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t n = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail(Sprintf("gzip: deflate failed (%d)", rc));
  out.resize(n);
  return base64::Encode(out, base64::Encoding::Std);
}

namespace {

wsOutbound metaChunkFrame(std::string_view requestID, std::int64_t target, std::string_view payload,
                          std::int64_t index, std::int64_t count) {
  metaResponseData d{true, "gzip", std::string(payload), index, count};
  return {"meta_response", std::string(requestID), target, json::Raw{json::Marshal(d)}};
}

}  // namespace

Result<size_t> maxFittingMetaResponseChunkSize(std::string_view requestID, std::int64_t target,
                                               std::string_view remaining, std::int64_t chunkIndex,
                                               std::int64_t chunkCount, size_t maxBytes) {
  auto fits = [&](size_t n) {
    return json::Marshal(metaChunkFrame(requestID, target, remaining.substr(0, n), chunkIndex, chunkCount)).size() <=
           maxBytes;
  };
  size_t lo = 1, hi = remaining.size(), best = 0;
  while (lo <= hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (fits(mid)) {
      best = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  if (best == 0) return Fail(Sprintf("meta_response chunk %d does not fit into %d bytes", chunkIndex, maxBytes));
  return best;
}

Result<std::vector<wsOutbound>> splitMetaResponsePayloadByMessageSize(std::string_view requestID,
                                                                      std::int64_t target, std::string_view payload,
                                                                      std::int64_t chunkCount, size_t maxBytes) {
  if (maxBytes == 0) return Fail(Sprintf("invalid max meta_response message size: %d", maxBytes));
  if (payload.empty()) return std::vector<wsOutbound>{metaChunkFrame(requestID, target, "", 0, 1)};
  if (chunkCount < 1) chunkCount = 1;
  std::vector<wsOutbound> out;
  std::string_view rest = payload;
  for (std::int64_t i = 0; !rest.empty(); ++i) {
    const size_t n = KX_TRY(maxFittingMetaResponseChunkSize(requestID, target, rest, i, chunkCount, maxBytes));
    out.push_back(metaChunkFrame(requestID, target, rest.substr(0, n), i, chunkCount));
    rest.remove_prefix(n);
  }
  return out;
}

Result<std::vector<wsOutbound>> buildMetaResponseMessages(std::string_view requestIDIn, std::int64_t target,
                                                          std::string_view payload) {
  const std::string requestID = TrimSpace(requestIDIn);
  std::int64_t estimate = 1;
  for (int pass = 0; pass < 8; ++pass) {
    auto frames =
        KX_TRY(splitMetaResponsePayloadByMessageSize(requestID, target, payload, estimate, kMaxMetaMessageBytes));
    if (static_cast<std::int64_t>(frames.size()) == estimate) return frames;
    estimate = static_cast<std::int64_t>(frames.size());
  }
  return Fail(Error("meta_response chunk count did not stabilize"));
}

}  // namespace kx::server::filesync
