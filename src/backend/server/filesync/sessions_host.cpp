// The host side of a transfer session: a friend's files go peer to peer
// when they can (the receiver dialling the host's listener, else a WebRTC
// data channel) and through a relay file channel when they cannot.
#include "backend/addons/config/endpoint.h"
#include "backend/server/filesync/log.h"
#include "backend/server/filesync/transfer.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::server::filesync {

namespace fr = velkapi::filerelay;
namespace vs = velkapi::sessions;
using strings::TrimSpace;

// The listener is optional: startHostFilesSession leaves direct unset when none could be opened,
// and then nothing happens here. runHostFilesSession can reach this twice, once before the relay
// and once from its scope guard, so the result of Close is dropped.
void hostFilesSession::closeDirect() {
  if (direct && direct->ln) (void)direct->ln->Close();
}

// A negative size counts as zero, so one unknown length cannot pull the total down: sizes 100, -1
// and 50 give 150. The same sum goes into the create request and into the ready frames.
std::int64_t totalFileBytes(const std::vector<FileDescriptor>& files) {
  std::int64_t total = 0;
  for (const auto& f : files) total += f.size > 0 ? f.size : 0;
  return total;
}

namespace {

// Ends a sender's stream without losing what it wrote: half-close (a
// tunnel has none), wait for the receiver to close its end (it does once
// it read the closing frame), then release. Closing at once could reset
// the connection while the receiver still has the last bytes to read, and
// a data channel closed at once drops the messages its stack still holds.
void finishSenderStream(net::Conn& c, Duration limit) {
  (void)c.CloseWrite();
  // One deadline covers the whole drain, not each read, so a peer that keeps sending cannot hold
  // the sender past the limit. If the deadline cannot be set the loop is skipped, because a read
  // without one could block forever. What is read is thrown away; an error or a zero count ends
  // the wait.
  if (c.SetReadDeadline(SteadyClock::now() + limit)) {
    char buf[512];
    for (;;) {
      auto n = c.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
  }
  (void)c.Close();
}

// The stream is open (and on direct, the hello checked): the two ready
// frames, then the files. The stream is released in every case.
Status sendOverOpenStream(const TransferLink& link, net::Conn& c, fr::BufferedReader& reader,
                          const std::string& sessionID, std::string_view mode, const std::string& folder,
                          const std::vector<FileDescriptor>& files) {
  // The ready frames must come before any file data, since the receiver reads them first on this
  // same stream. On failure no file has been sent, so the connection is closed at once without the
  // drain.
  if (auto st = writeTransportReadyFrames(&c, sessionID, totalFileBytes(files), link.ready); !st) {
    (void)c.Close();
    syncLogf("%s send: ready frames failed: sessionId=%q err=%v", mode, sessionID, st.error());
    return Fail(st.error());
  }
  syncLogf("%s send handshake ok: sessionId=%q", mode, sessionID);
  bestEffortReportFilesSession(link, sessionID, "active", mode, "");
  fr::SenderHello sh{"", sessionID, files};
  // The caller's reader is passed on instead of a new one, because it may already hold bytes read
  // ahead of the last line; a second reader on the connection would lose them. The status is kept
  // while finishSenderStream runs, so the drain happens after a failed send too and cannot change
  // the result.
  auto st = fr::SendFilesPeerToPeerOverStream(&c, &reader, folder, sessionProgress(link, sessionID, std::string(mode)),
                                              sh, link.stream);
  finishSenderStream(c, link.stream.frame);
  return st;
}

vs::Client sessionsClient() { return vs::Client{TrimSpace(config::GetEndpoint())}; }

}  // namespace

// The callback holds link by reference but copies the session id and mode, so link must outlive
// the transfer that uses it. Its first argument is ignored: events carry the session id captured
// here.
fr::ProgressFn sessionProgress(const TransferLink& link, std::string sessionID, std::string mode) {
  return [&link, sessionID, mode](const std::string&, const std::string& status, const std::string& file,
                                  std::int64_t done, std::int64_t total, const std::string& reason) {
    link.emit(normalizeUIStatus(status), json::Value{{"sessionId", sessionID},
                                                     {"currentFile", file},
                                                     {"transferredBytes", done},
                                                     {"totalBytes", total},
                                                     {"mode", mode},
                                                     {"reason", reason}});
  };
}

// Used by both host and receiver, so the envelope, channel label and signal names agree on the two
// ends. Bus is left unset, and each caller assigns it before opening the connection.
kx::p2p::session::WebRTCParams filesWebRTCParams(const vs::P2PConnect& p, std::string_view sessionID) {
  kx::p2p::session::WebRTCParams w;
  w.RoomID = p.room_id;
  w.SessionID = TrimSpace(sessionID);
  w.PeerID = p.peer_id;
  w.RemotePeerID = p.target_peer_id;
  // The field is unsigned, so a negative id has to be caught before the cast: -1 would turn into
  // 18446744073709551615. Zero stands for no user id.
  w.RemoteUserID = p.target_user_id > 0 ? static_cast<std::uint64_t>(p.target_user_id) : 0;
  w.SignalingURL = p.signaling_url;
  w.Token = p.token;
  w.TimeoutMS = p.timeout_ms;
  w.ICEServers = p.ice_servers;
  w.SignalEnvelope = "session";
  w.DataChannelLabel = "files-data";
  w.ConnectedSignal = "webrtc_connected";
  w.FailureSignal = "webrtc_failed";
  return w;
}

// Reporting never decides the outcome of a transfer: a blank session id, a missing launcher token
// or a failed request ends here, at most with a log line, and the caller gets no status. The call
// is made in line, so the caller waits for it to return.
void bestEffortReportFilesSession(const TransferLink& link, std::string_view sessionIDIn, std::string_view status,
                                  std::string_view transport, std::string_view reason) {
  const std::string sessionID = TrimSpace(sessionIDIn);
  if (sessionID.empty()) return;
  syncLogf("session report start: sessionId=%q status=%q transport=%q reason=%q", sessionID, status, transport,
           reason);
  auto token = link.launcherToken();
  if (!token) {
    syncLogf("session report skipped: sessionId=%q err=%v", sessionID, token.error());
    return;
  }
  auto r = sessionsClient().Report(Context::Background(), *token, sessionID, TrimSpace(status), TrimSpace(transport),
                                   TrimSpace(reason));
  if (!r) syncLogf("session report failed: sessionId=%q err=%v", sessionID, r.error());
  else syncLogf("session report ok: sessionId=%q status=%q", sessionID, status);
}

// A session without p2p parameters has no signalling room to send to. That counts as success, not
// an error, so callers can signal without checking first.
Status sendFilesSessionSignal(const TransferLink& link, const vs::P2PConnect* p2p, std::string_view sessionIDIn,
                              std::string_view typeIn, std::map<std::string, json::Value> payload) {
  const std::string sessionID = TrimSpace(sessionIDIn), type = TrimSpace(typeIn);
  if (!p2p) {
    syncLogf("session signal skipped: sessionId=%q type=%q reason=no_p2p", sessionID, type);
    return Ok();
  }
  syncLogf("session signal: sessionId=%q type=%q to=%q payload=%v", sessionID, type, TrimSpace(p2p->target_peer_id),
           json::Marshal(payload));
  // The envelope name is the same "session" that filesWebRTCParams sets, so these messages and the
  // WebRTC negotiation share one kind of envelope.
  auto c = kx::p2p::session::NewTypedSignalingClient(p2p->signaling_url, p2p->room_id, p2p->token, p2p->peer_id,
                                                 p2p->target_user_id > 0 ? p2p->target_user_id : 0, "session");
  // The shared bus replaces the client's own only when the link has one; otherwise the client
  // keeps what it was built with.
  if (link.signals) c->bus = link.signals;
  c->SessionID = sessionID;
  velkapi::SignalingMessage m;
  m.type = type;
  m.session_id = sessionID;
  m.to_peer_id = TrimSpace(p2p->target_peer_id);
  m.payload = std::move(payload);
  return c->Send(Context::Background(), std::move(m));
}

// The listener is opened before the session is created, because its endpoint has to be part of the
// create request. On success the returned session still holds the open listener, so the caller
// must pass it to runHostFilesSession or call closeDirect itself.
Result<std::shared_ptr<hostFilesSession>> startHostFilesSession(const TransferLink& link, std::string_view fingerprint,
                                                                const std::vector<FileDescriptor>& files,
                                                                const FilesPromptResponse& answer) {
  syncLogf("host files session start: receiver=%d buildUuid=%q files=%d", answer.FromUserID, answer.BuildUUID,
           files.size());
  auto s = std::make_shared<hostFilesSession>();
  std::optional<vs::DirectEndpoint> endpoint;
  // A listener that cannot be opened does not stop the session. The endpoint stays empty, the
  // request goes out without a direct address, and the transfer can still use another transport.
  if (auto ln = startDirectFilesListener(); !ln) {
    syncLogf("direct files listener unavailable: %v", ln.error());
  } else {
    s->direct = ln->first;
    endpoint = ln->second;
    syncLogf("direct files listener: %s", formatDirectEndpoint(&*endpoint));
  }
  // From here on each early return has to close the listener by hand, as the scope guard that does
  // it later exists only in runHostFilesSession.
  auto token = link.launcherToken();
  if (!token) {
    s->closeDirect();
    return Fail(token.error());
  }
  vs::CreateRequest req;
  req.target_user_id = answer.FromUserID;
  req.kind = "files";
  req.preferred_order = vs::NormalizePreferredOrder({}, endpoint.has_value());
  req.direct = endpoint;
  vs::FilesPayload payload;
  payload.build_uuid = TrimSpace(answer.BuildUUID);
  payload.build_fingerprint = TrimSpace(fingerprint);
  payload.total_bytes = totalFileBytes(files);
  payload.files = vs::FromVelkAPIFileDescriptors(files);
  req.files = std::move(payload);
  req.meta = {{"title", "Custom build sync"}, {"message", "Передача кастомных файлов"}};
  auto created = sessionsClient().Create(Context::Background(), *token, req);
  if (!created) {
    s->closeDirect();
    return Fail(created.error());
  }
  s->createResp = std::move(*created);
  const auto& c = s->createResp.connect;
  syncLogf("host files session created: sessionId=%q receiver=%d order=%v direct=%s p2p=%v files=%d",
           s->createResp.session.session_id, answer.FromUserID, strings::Join(c.preferred_order, ","),
           formatDirectEndpoint(endpoint ? &*endpoint : nullptr), c.p2p.has_value(), files.size());
  return s;
}

// Waits for one receiver, checks its hello against the session, and only then sends anything.
// Until the hello is accepted each failure closes the connection through refuse; after that
// sendOverOpenStream takes over closing it.
Status sendFilesOverDirectSession(const TransferLink& link, hostFilesSession& s, const std::string& folder,
                                  const std::vector<FileDescriptor>& files) {
  const std::string sessionID = TrimSpace(s.createResp.session.session_id);
  if (!s.direct) return Fail("no direct listener");
  syncLogf("direct send: waiting for receiver: sessionId=%q limit=%v", sessionID, link.directAccept);
  // This limit bounds the wait for a connection only. The hello has its own limit,
  // link.directHello, so a peer that connects and stays silent is dropped by that one.
  ScopedContext limit(Context::Background(), link.directAccept);
  auto conn = Accept(&*s.direct, limit);
  if (!conn) {
    syncLogf("direct send: accept failed: sessionId=%q err=%v", sessionID, conn.error());
    return Fail(conn.error());
  }
  net::Conn& c = **conn;
  syncLogf("direct send: connected local=%q remote=%q", TrimSpace(c.LocalAddr()), safeAddr(&c));
  fr::BufferedReader reader(c, fr::kLineReaderSize);
  auto refuse = [&](Error e) {
    (void)c.Close();
    syncLogf("direct send: refused: sessionId=%q err=%v", sessionID, e);
    return Fail(std::move(e));
  };
  directFilesHello hello;
  if (auto st = readLocalJSONLine(&c, &reader, link.directHello, hello); !st) return refuse(st.error());
  const auto& sess = s.createResp.session;
  // Session ids are compared without regard to letter case, while the peer ids below must match
  // exactly once trimmed. A peer id that the session leaves blank is not compared: with an empty
  // peer_peer_id, any from_peer_id passes that step.
  if (!strings::EqualFold(TrimSpace(hello.session_id), sessionID)) return refuse(Error("unexpected direct session id"));
  if (const std::string p = TrimSpace(sess.peer_peer_id); !p.empty() && p != TrimSpace(hello.from_peer_id))
    return refuse(Error("unexpected direct peer id"));
  if (const std::string h = TrimSpace(sess.host_peer_id); !h.empty() && h != TrimSpace(hello.to_peer_id))
    return refuse(Error("unexpected direct target peer id"));
  syncLogf("direct send hello ok: sessionId=%q from=%q to=%q", sessionID, hello.from_peer_id, hello.to_peer_id);
  return sendOverOpenStream(link, c, reader, sessionID, "direct", folder, files);
}

// Unlike the direct path there is no hello here: the tunnel is opened with the session's own room
// and peer ids, so the ready frames are the first thing sent over it.
Status sendFilesOverWebRTCSession(const TransferLink& link, hostFilesSession& s, const std::string& folder,
                                  const std::vector<FileDescriptor>& files) {
  const auto& p2p = s.createResp.connect.p2p;
  if (!p2p) return Fail("missing host session p2p connect params");
  const std::string sessionID = TrimSpace(s.createResp.session.session_id);
  syncLogf("webrtc send start: room=%q peer=%q target=%q targetUser=%d ice=%d", p2p->room_id, p2p->peer_id,
           p2p->target_peer_id, p2p->target_user_id, p2p->ice_servers.size());
  auto params = filesWebRTCParams(*p2p, sessionID);
  params.Bus = link.signals;  // the session signals' bus
  auto tunnel = kx::p2p::session::OpenWebRTCHostConn(Context::Background(), params);
  if (!tunnel) {
    syncLogf("webrtc send: accept failed: sessionId=%q err=%v", sessionID, tunnel.error());
    return Fail(tunnel.error());
  }
  net::Conn& t = **tunnel;
  syncLogf("tunnel open: sessionId=%q transport=webrtc_direct", sessionID);
  fr::BufferedReader reader(t, fr::kLineReaderSize);
  return sendOverOpenStream(link, t, reader, sessionID, "webrtc", folder, files);
}

// Tries the transports in the session's order and turns to the relay only when none of them
// completes. A null session returns at once without trying the relay.
void runHostFilesSession(const TransferLink& link, const std::string& folder,
                         const std::shared_ptr<hostFilesSession>& s, const std::vector<FileDescriptor>& files) {
  if (!s) return;
  // The guard closes the listener on each way out, including an exception. It refers to the
  // session by reference, which the caller's shared pointer keeps alive for the whole call.
  struct Close {
    hostFilesSession& s;
    ~Close() { s.closeDirect(); }
  } closeAtEnd{*s};
  const auto& connect = s->createResp.connect;
  const auto& session = s->createResp.session;
  const auto order = vs::NormalizePreferredOrder(connect.preferred_order, connect.direct.has_value());
  syncLogf("host transport order: sessionId=%q order=%v files=%d", session.session_id, strings::Join(order, ","),
           files.size());
  std::vector<transportAttempt> attempts;
  for (const auto& mode : order) {
    // The order alone is not enough: each mode also needs its own means, a local listener for
    // direct and p2p parameters for webrtc. For the order direct, webrtc with no listener, only
    // webrtc is queued. The lambdas capture by reference, which holds because they run before this
    // function returns.
    if (mode == "direct" && s->direct) {
      attempts.push_back({mode, [&] { return sendFilesOverDirectSession(link, *s, folder, files); }});
    } else if (mode == "webrtc" && connect.p2p) {
      // Without an installed negotiation the attempt has no run and is
      // passed over.
      transportAttempt a{mode, nullptr};
      if (kx::p2p::session::WebRTCHostAvailable())
        a.run = [&] { return sendFilesOverWebRTCSession(link, *s, folder, files); };
      attempts.push_back(std::move(a));
    }
  }
  // A session without a files block gives blank strings here, and the relay is then started with a
  // blank build id and fingerprint.
  const std::string build = session.files ? TrimSpace(session.files->build_uuid) : "";
  const std::string fingerprint = session.files ? TrimSpace(session.files->build_fingerprint) : "";
  // The result is the name of the transport that completed, or an error when none did. That name
  // goes into the final report.
  auto mode = runTransportAttempts(attempts);
  if (mode) {
    syncLogf("host transport completed: sessionId=%q mode=%q", session.session_id, *mode);
    bestEffortReportFilesSession(link, session.session_id, "completed", *mode, "");
    return;
  }
  syncLogf("host transport fallback to relay: sessionId=%q err=%v", session.session_id, mode.error());
  // The session is reported as failed before the relay starts, because the relay is a separate
  // transfer. The session therefore stays failed even when the relay then delivers the files.
  bestEffortReportFilesSession(link, session.session_id, "failed", "none", "fallback_to_relay");
  // Closed now instead of at the end of the scope, so the port does not stay open while the relay
  // is working.
  s->closeDirect();
  if (auto st = createRelayFallbackAndSend(link, folder, session.peer_user_id, build, fingerprint, files); !st) {
    syncLogf("host relay fallback failed: sessionId=%q err=%v", session.session_id, st.error());
    // This event is sent only once the relay has failed too. A fallback alone is logged and
    // reported, but is not raised here as a failure.
    link.emit("failed", json::Value{{"sessionId", session.session_id}, {"error", st.error().message()}});
    return;
  }
  syncLogf("host relay fallback started: sessionId=%q mode=fileproxy", session.session_id);
}

}  // namespace kx::server::filesync
