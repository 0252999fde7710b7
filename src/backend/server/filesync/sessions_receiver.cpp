// The receiver side of a transfer session: the host's invite, the join,
// then the host's direct endpoint or a WebRTC data channel in the
// session's order. Whatever fails here, the relay takes over.
#include "backend/addons/config/endpoint.h"
#include "backend/server/filesync/log.h"
#include "backend/server/filesync/transfer.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/net/tcp.h"

namespace kx::server::filesync {

namespace fr = velkapi::filerelay;
namespace vs = velkapi::sessions;
using strings::TrimSpace;

namespace {

// Returns the trimmed text, not the original: for "  " and " a " the result is "a". When all
// values are blank the result is an empty string.
std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (auto t = TrimSpace(v); !t.empty()) return t;
  }
  return "";
}

}  // namespace

// The steps mirror the host's sendFilesOverDirectSession: this side dials and speaks first with
// the hello, then reads the ready frames, then the files. Changing the order on one side would
// leave both waiting or misreading the stream.
Status receiveFilesOverDirectSession(const TransferLink& link, const std::vector<FileDescriptor>& files,
                                     const std::string& folder, const vs::JoinResponse& joined) {
  const auto& connect = joined.connect;
  const std::string sessionID = TrimSpace(joined.session.session_id);
  if (!connect.direct) return Fail("missing direct endpoint");
  const std::string addr = netJoinHostPort(connect.direct->ip, connect.direct->port);
  syncLogf("direct receive start: sessionId=%q addr=%q files=%d", sessionID, addr, files.size());
  ScopedContext dialLimit(Context::Background(), link.directDial);
  auto conn = net::Dial(dialLimit, "tcp", addr);
  if (!conn) {
    syncLogf("direct receive dial failed: %v", conn.error());
    return Fail(conn.error());
  }
  net::Conn& c = **conn;
  syncLogf("direct receive connected: local=%q remote=%q", TrimSpace(c.LocalAddr()), safeAddr(&c));
  // One reader serves both the ready frames and the files. It can buffer past the end of a frame,
  // so a fresh reader for the files would miss those bytes.
  fr::BufferedReader reader(c, fr::kLineReaderSize);
  auto fail = [&](Error e) {
    (void)c.Close();
    syncLogf("direct receive failed: sessionId=%q err=%v", sessionID, e);
    return Fail(std::move(e));
  };
  const auto* p2p = connect.p2p ? &*connect.p2p : nullptr;
  // The host checks the first peer id against its peer_peer_id and the second against its
  // host_peer_id, so they must not be swapped. The p2p block wins, with the session's ids as the
  // fallback. The views may point at temporaries, which last until the end of this statement, long
  // enough for firstNonBlank to copy its result.
  directFilesHello hello{sessionID, firstNonBlank({p2p ? p2p->peer_id : "", joined.session.peer_peer_id}),
                         firstNonBlank({p2p ? p2p->target_peer_id : "", joined.session.host_peer_id})};
  if (auto st = writeLocalJSONLine(&c, hello, link.directHello); !st) return fail(st.error());
  if (auto st = readTransportReadyFrames(&c, &reader, sessionID, link.ready); !st) return fail(st.error());
  syncLogf("direct receive handshake ok: sessionId=%q", sessionID);
  bestEffortReportFilesSession(link, sessionID, "active", "direct", "");
  // The status is kept so the connection can be closed before returning, whatever the outcome.
  // That close is what ends the host's wait in finishSenderStream.
  auto st = fr::ReceiveFilesPeerToPeerOverStream(&c, &reader, fr::ReceiverHello{"", sessionID}, folder, files,
                                                 sessionProgress(link, sessionID, "direct"), link.stream);
  (void)c.Close();
  return st;
}

Status receiveFilesOverWebRTCSession(const TransferLink& link, const std::vector<FileDescriptor>& files,
                                     const std::string& folder, const vs::JoinResponse& joined) {
  const auto& p2p = joined.connect.p2p;
  if (!p2p) return Fail("missing session p2p connect params");
  // Checked before any negotiation, so a join answer without a token fails at once with a clear
  // reason instead of waiting for a tunnel.
  if (TrimSpace(p2p->token).empty()) return Fail("missing session p2p token from join response");
  const std::string sessionID = TrimSpace(joined.session.session_id);
  syncLogf("webrtc receive start: room=%q peer=%q target=%q targetUser=%d ice=%d", p2p->room_id, p2p->peer_id,
           p2p->target_peer_id, p2p->target_user_id, p2p->ice_servers.size());
  auto params = filesWebRTCParams(*p2p, sessionID);
  params.Bus = link.signals;  // the session signals' bus
  auto tunnel = p2p::session::OpenWebRTCClientConn(Context::Background(), params);
  if (!tunnel) {
    syncLogf("webrtc receive: tunnel failed: sessionId=%q err=%v", sessionID, tunnel.error());
    return Fail(tunnel.error());
  }
  net::Conn& t = **tunnel;
  syncLogf("tunnel open: sessionId=%q transport=webrtc_direct", sessionID);
  fr::BufferedReader reader(t, fr::kLineReaderSize);
  if (auto st = readTransportReadyFrames(&t, &reader, sessionID, link.ready); !st) {
    (void)t.Close();
    syncLogf("webrtc receive: ready frames failed: %v", st.error());
    return Fail(st.error());
  }
  syncLogf("webrtc receive handshake ok: sessionId=%q", sessionID);
  bestEffortReportFilesSession(link, sessionID, "active", "webrtc", "");
  auto st = fr::ReceiveFilesPeerToPeerOverStream(&t, &reader, fr::ReceiverHello{"", sessionID}, folder, files,
                                                 sessionProgress(link, sessionID, "webrtc"), link.stream);
  (void)t.Close();
  return st;
}

// Returns the name of the transport that delivered the files. Each error means the session route
// did not deliver, including a wait for an invite that ran out.
Result<std::string> tryReceiveFilesViaSession(const TransferLink& link, const EnsureRemotePackRequest& req,
                                              const Pack& pack, const std::vector<FileDescriptor>& files) {
  const std::string buildUUID = TrimSpace(req.BuildUUID);
  syncLogf("session receive start: host=%d buildUuid=%q files=%d", req.TargetUserID, buildUUID, files.size());
  // Only a definite no skips the session. When the friend lookup itself fails, the code goes on
  // and waits for the invite.
  if (auto friendly = link.isFriend(req.TargetUserID); friendly && !*friendly) {
    syncLogf("session receive skipped: host is not a friend, relay-only transfer");
    return Fail("host is not a friend: relay-only transfer");
  }
  auto invite = link.waitInvite(req.TargetUserID, buildUUID, link.inviteWait);
  if (!invite) {
    syncLogf("session receive aborted before join: %v", invite.error());
    return Fail(invite.error());
  }
  const std::string token = KX_TRY(link.launcherToken());
  auto joined = vs::Client{TrimSpace(config::GetEndpoint())}.Join(Context::Background(), token,
                                                                    invite->Session.session_id);
  if (!joined) {
    syncLogf("session join failed: sessionId=%q err=%v", invite->Session.session_id, joined.error());
    return Fail(joined.error());
  }
  const auto& connect = joined->connect;
  const std::string sessionID = TrimSpace(joined->session.session_id);
  // The same call with the same kind of arguments as in runHostFilesSession, so both sides work
  // from the order carried in their connect data.
  const auto order = vs::NormalizePreferredOrder(connect.preferred_order, connect.direct.has_value());
  const bool p2pToken = connect.p2p && !TrimSpace(connect.p2p->token).empty();
  syncLogf("session joined: sessionId=%q status=%q transport=%q direct=%s p2p=%v p2pToken=%v order=%v", sessionID,
           joined->session.status, joined->session.transport,
           formatDirectEndpoint(connect.direct ? &*connect.direct : nullptr), connect.p2p.has_value(), p2pToken,
           strings::Join(order, ","));
  // Only a warning: the loop below still reaches webrtc, where receiveFilesOverWebRTCSession
  // refuses the missing token and that error is recorded like any other.
  if (connect.p2p && !p2pToken)
    syncLogf("session join warning: p2p data without token, the API server will reject WebRTC signals: sessionId=%q",
             sessionID);

  // Holds the latest failure, and skipped transports do not touch it. If direct fails with a
  // timeout and webrtc is then skipped, the caller gets the timeout.
  std::optional<Error> last;
  // One transport: the word on success, else the error is kept.
  auto attempt = [&](const std::string& mode, const Status& st) -> std::optional<std::string> {
    if (st) {
      bestEffortReportFilesSession(link, sessionID, "completed", mode, "");
      syncLogf("session transport completed: sessionId=%q mode=%s", sessionID, mode);
      return mode;
    }
    syncLogf("session transport failed: sessionId=%q mode=%s err=%v%s", sessionID, mode, st.error(),
             mode == "webrtc" ? " (ICE and signalling in the p2p trace)" : "");
    last = st.error();
    return std::nullopt;
  };
  for (const auto& mode : order) {
    syncLogf("session transport attempt: sessionId=%q mode=%q", sessionID, mode);
    if (mode == "direct") {
      if (!connect.direct) {
        syncLogf("session transport skipped: sessionId=%q mode=direct reason=missing_endpoint", sessionID);
        continue;
      }
      // When this does not return, attempt has just stored the error, so last has a value for the
      // signal below. The signal's own status is dropped, since a failure to send it must not stop
      // the next transport.
      if (auto done = attempt(mode, receiveFilesOverDirectSession(link, files, pack.Folder, *joined))) return *done;
      (void)sendFilesSessionSignal(link, connect.p2p ? &*connect.p2p : nullptr, sessionID, "direct_failed",
                                   {{"reason", last->message()}});
    } else if (mode == "webrtc") {
      if (!connect.p2p) {
        syncLogf("session transport skipped: sessionId=%q mode=webrtc reason=missing_p2p", sessionID);
        continue;
      }
      if (!p2p::session::WebRTCClientAvailable()) {
        syncLogf("session transport skipped: sessionId=%q mode=webrtc reason=unavailable", sessionID);
        continue;
      }
      if (auto done = attempt(mode, receiveFilesOverWebRTCSession(link, files, pack.Folder, *joined))) return *done;
    }
  }
  bestEffortReportFilesSession(link, sessionID, "failed", "none", "fallback_to_relay");
  syncLogf("session transport fallback to relay: sessionId=%q err=%v", sessionID,
           last ? last->message() : std::string("none attempted"));
  // With no transport attempted there is no error to pass on, so a general one is returned. Either
  // way the caller sees a failure and not an empty success.
  if (last) return Fail(*last);
  return Fail("session transfer fallback");
}

}  // namespace kx::server::filesync
