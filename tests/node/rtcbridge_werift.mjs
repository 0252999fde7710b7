// An independent WebRTC peer (werift) that a bridge peer calls, for the
// bridge's interop tests. Speaks the same JSON lines as
// tests/backend/rtcbridge_interop/remote_aiortc.py, except that received
// audio is reported packet by packet as {"opus": base64} (werift decodes
// nothing). Its 880 Hz tone is encoded by ffmpeg and handed over as RTP on
// loopback UDP.
import { spawn } from "node:child_process";
import dgram from "node:dgram";
import readline from "node:readline";
import { MediaStreamTrack, RTCPeerConnection, RtpPacket } from "werift";

const emit = (o) => process.stdout.write(JSON.stringify(o) + "\n");

const pc = new RTCPeerConnection({ iceAdditionalHostAddresses: ["127.0.0.1"], iceUseIpv6: false });
const tone = new MediaStreamTrack({ kind: "audio" });

const watch = (dc) => {
  dc.onMessage.subscribe((m) => {
    if (typeof m === "string") emit({ dc: dc.label, text: m });
    else emit({ dc: dc.label, binary: Buffer.from(m).toString("base64") });
  });
};
pc.onDataChannel.subscribe(watch);

let reported = 0;
pc.onTrack.subscribe((track) => {
  if (track.kind !== "audio") return;
  track.onReceiveRtp.subscribe((rtp) => {
    if (reported++ < 500) emit({ opus: Buffer.from(rtp.payload).toString("base64") });
  });
});

let ffmpeg = null;
const startTone = () => {
  const udp = dgram.createSocket("udp4");
  udp.on("message", (msg) => tone.writeRtp(RtpPacket.deSerialize(msg)));
  udp.bind(0, "127.0.0.1", () => {
    const port = udp.address().port;
    ffmpeg = spawn(
      "ffmpeg",
      // Bounded, in case this process is killed before it can end the tool.
      ["-v", "error", "-re", "-f", "lavfi", "-i", "sine=frequency=880:sample_rate=48000", "-t", "120", "-c:a", "libopus",
        "-ac", "2", "-b:a", "32k", "-frame_duration", "20", "-payload_type", "111", "-f", "rtp",
        `rtp://127.0.0.1:${port}`],
      { stdio: ["ignore", "ignore", "inherit"] },
    );
  });
  return udp;
};

const lines = readline.createInterface({ input: process.stdin });
let offered = false;
let udp = null;
lines.on("line", async (line) => {
  const msg = JSON.parse(line);
  if (!offered) {
    offered = true;
    await pc.setRemoteDescription(msg);
    for (const t of pc.getTransceivers()) {
      if (t.kind !== "audio") continue;
      await t.sender.replaceTrack(tone);
      t.setDirection("sendrecv");
    }
    const own = pc.createDataChannel("fromremote");
    watch(own);
    own.stateChanged.subscribe((s) => {
      if (s !== "open") return;
      own.send("привет от werift");
      own.send(Buffer.from([0x00, 0x01, 0xfe, 0xff]));
    });
    await pc.setLocalDescription(await pc.createAnswer());
    emit({ answer: { type: pc.localDescription.type, sdp: pc.localDescription.sdp } });
    udp = startTone();
    return;
  }
  if (msg.candidate) await pc.addIceCandidate(msg);
});
lines.on("close", async () => {
  if (ffmpeg) ffmpeg.kill();
  if (udp) udp.close();
  await pc.close();
  process.exit(0);
});
