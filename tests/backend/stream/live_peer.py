# A broadcast viewer on an independent WebRTC stack (aiortc): it answers a
# broadcast's offer, records the video it receives and sends key-frame
# requests when asked; audio frames are counted. Prints its port, then serves plain HTTP on loopback:
#   /answer?sdp=<offer>       -> the answer SDP (candidates included)
#   /ice?c=<candidate-init>   -> adds a trickled candidate of the broadcaster
#   /pli                      -> one Picture Loss Indication for the video
#   /state                    -> {"connection", "ice", "frames", "width", "height", "audio"}
#   /stop                     -> ends the recording; {"path"}
# argv[1]: the recording's path (an .mp4 file).
import asyncio
import http
import json
import sys
import urllib.parse

import websockets
from aiortc import RTCIceCandidate, RTCPeerConnection, RTCSessionDescription
from aiortc.contrib.media import MediaRecorder, MediaRelay
from aiortc.sdp import candidate_from_sdp
from websockets.legacy.server import WebSocketServerProtocol

out_path = sys.argv[1]
pc = RTCPeerConnection()
relay = MediaRelay()
recorder = MediaRecorder(out_path)
seen = {"frames": 0, "width": 0, "height": 0, "audio": 0}
tasks = []


async def count(track):
    while True:
        try:
            frame = await track.recv()
        except Exception:
            return
        if track.kind == "audio":
            seen["audio"] += 1
            continue
        seen["frames"] += 1
        seen["width"], seen["height"] = frame.width, frame.height


@pc.on("track")
def on_track(track):
    if track.kind == "video":
        recorder.addTrack(relay.subscribe(track))
        tasks.append(asyncio.ensure_future(count(relay.subscribe(track))))
    else:
        tasks.append(asyncio.ensure_future(count(track)))


def reply(status, body):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    return (http.HTTPStatus(status), [("Content-Type", "application/json")], data)


class Protocol(WebSocketServerProtocol):
    async def process_request(self, path, headers):
        url = urllib.parse.urlsplit(path)
        q = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/answer":
            await pc.setRemoteDescription(RTCSessionDescription(q["sdp"], "offer"))
            await recorder.start()
            answer = await pc.createAnswer()
            await pc.setLocalDescription(answer)
            return reply(200, {"sdp": pc.localDescription.sdp})
        if url.path == "/ice":
            init = json.loads(q["c"])
            text = init.get("candidate", "")
            if text:
                c = candidate_from_sdp(text.split(":", 1)[1])
                c.sdpMid = init.get("sdpMid")
                c.sdpMLineIndex = init.get("sdpMLineIndex")
                await pc.addIceCandidate(c)
            return reply(200, {})
        if url.path == "/pli":
            for r in pc.getReceivers():
                if r.track and r.track.kind == "video":
                    stats = await r.getStats()
                    for s in stats.values():
                        if getattr(s, "type", "") == "inbound-rtp":
                            await r._send_rtcp_pli(s.ssrc)
                            return reply(200, {"ssrc": s.ssrc})
            return reply(409, {"error": "no video yet"})
        if url.path == "/state":
            return reply(200, {"connection": pc.connectionState, "ice": pc.iceConnectionState, **seen})
        if url.path == "/stop":
            await recorder.stop()
            return reply(200, {"path": out_path})
        return reply(404, {"error": "not here"})


async def main():
    async with websockets.serve(lambda c, p: None, "127.0.0.1", 0, create_protocol=Protocol, ping_interval=None) as srv:
        print(srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
