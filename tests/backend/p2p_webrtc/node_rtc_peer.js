// An independent WebRTC peer in Node.js, with werift or @roamhq/wrtc
// (tests/node), speaking our signalling envelopes to the loopback fake of
// the API's /api/ws. It plays one side of a data-channel negotiation and
// echoes every byte that arrives on "minecraft-data" until it has echoed
// the expected count.
//
// argv: lib(werift|wrtc) ws-url token role(offer|answer) own-peer remote-peer remote-user room session bytes
// Prints "ready" once registered with the fake, "done <n>" after echoing.
const path = require("path");
const nodeModules = path.join(__dirname, "../../node/node_modules");
const WebSocket = require(path.join(nodeModules, "ws"));

const [lib, url, token, role, me, them, themUser, room, session, wantText] = process.argv.slice(2);
const want = Number(wantText);

// The two libraries behind one small surface.
function makePeer() {
  if (lib === "werift") {
    const { RTCPeerConnection } = require(path.join(nodeModules, "werift"));
    const pc = new RTCPeerConnection({});
    return {
      pc,
      onCandidate: (fn) => pc.onIceCandidate.subscribe((c) => c && fn(c.toJSON())),
      onChannel: (fn) => pc.onDataChannel.subscribe((ch) => fn(wrapWerift(ch))),
      createChannel: (label) => wrapWerift(pc.createDataChannel(label)),
    };
  }
  const wrtc = require(path.join(nodeModules, "@roamhq/wrtc"));
  const pc = new wrtc.RTCPeerConnection({});
  return {
    pc,
    onCandidate: (fn) => {
      pc.onicecandidate = (e) => e.candidate && fn(e.candidate.toJSON ? e.candidate.toJSON() : e.candidate);
    },
    onChannel: (fn) => {
      pc.ondatachannel = (e) => fn(wrapW3C(e.channel));
    },
    createChannel: (label) => wrapW3C(pc.createDataChannel(label)),
  };
}
function wrapWerift(ch) {
  return {
    label: ch.label,
    onMessage: (fn) => ch.onMessage.subscribe((m) => fn(Buffer.isBuffer(m) ? m : Buffer.from(m))),
    send: (b) => ch.send(b),
  };
}
function wrapW3C(ch) {
  ch.binaryType = "arraybuffer";
  return {
    label: ch.label,
    onMessage: (fn) => {
      ch.onmessage = (e) => fn(typeof e.data === "string" ? Buffer.from(e.data) : Buffer.from(e.data));
    },
    send: (b) => ch.send(b),
  };
}

const peer = makePeer();
const ws = new WebSocket(url, { headers: { Authorization: "Bearer " + token } });
let seq = 0;
let attempt = "js0000000001";
function send(type, payload) {
  ws.send(JSON.stringify({
    type: "p2p_signal", request_id: `p2p_js_${++seq}`, target_user_id: Number(themUser),
    data: { type, room_id: room, session_id: session, from_peer_id: me, to_peer_id: them, payload },
  }));
}
function serve(ch) {
  let echoed = 0;
  ch.onMessage((buf) => {
    ch.send(buf);
    echoed += buf.length;
    if (echoed >= want) {
      console.log(`done ${echoed}`);
      echoed = -Infinity;
    }
  });
}
peer.onChannel((ch) => {
  if (ch.label === "minecraft-data") serve(ch);
});
peer.onCandidate((c) => send("ice_candidate", { ...c, attempt }));
const pending = [];
let remoteSet = false;
async function addCandidate(p) {
  if (!p.candidate) return;
  if (!remoteSet) {
    pending.push(p);
    return;
  }
  await peer.pc.addIceCandidate({ candidate: p.candidate, sdpMid: p.sdpMid, sdpMLineIndex: p.sdpMLineIndex });
}
async function setRemote(desc) {
  await peer.pc.setRemoteDescription(desc);
  remoteSet = true;
  for (const p of pending.splice(0)) await addCandidate(p);
}

let first = true;
ws.on("message", async (raw) => {
  if (first) {
    first = false;  // hello: registered
    console.log("ready");
    if (role === "offer") {
      serve(peer.createChannel("minecraft-data"));
      send("peer_ready", { attempt });
      const offer = await peer.pc.createOffer();
      await peer.pc.setLocalDescription(offer);
      send("offer", { type: "offer", sdp: peer.pc.localDescription.sdp, attempt });
    }
    return;
  }
  const msg = JSON.parse(raw.toString());
  if (msg.type !== "p2p_signal") return;
  const { type, payload = {} } = msg.data;
  if (type === "offer" && role === "answer") {
    attempt = payload.attempt || "";
    await setRemote({ type: "offer", sdp: payload.sdp });
    const answer = await peer.pc.createAnswer();
    await peer.pc.setLocalDescription(answer);
    send("answer", { type: "answer", sdp: peer.pc.localDescription.sdp, attempt });
  } else if (type === "answer" && role === "offer") {
    await setRemote({ type: "answer", sdp: payload.sdp });
  } else if (type === "ice_candidate") {
    await addCandidate(payload);
  }
});
