# A broadcast viewer on an independent WebRTC stack (aiortc): it answers a
# broadcast's offer, records the video it receives and sends key-frame
# requests when asked; audio frames are counted. Prints its port, then
# serves plain HTTP on loopback:
#   POST /answer (body: the offer SDP) -> {"sdp": the answer, candidates included}
#   POST /ice (body: a candidate-init) -> adds a trickled candidate of the broadcaster
#   GET /pli                  -> one Picture Loss Indication for the video
#   GET /state                -> {"connection", "ice", "frames", "width", "height", "audio"}
#   GET /stop                 -> ends the recording; {"path"}
# argv[1]: the recording's path (an .mp4 file).
import asyncio
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from aiortc import RTCIceCandidate, RTCPeerConnection, RTCSessionDescription
from aiortc.contrib.media import MediaRecorder, MediaRelay
from aiortc.sdp import candidate_from_sdp

out_path = sys.argv[1]
pc = relay = recorder = None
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


def on_track(track):
    if track.kind == "video":
        recorder.addTrack(relay.subscribe(track))
        tasks.append(asyncio.ensure_future(count(relay.subscribe(track))))
    else:
        tasks.append(asyncio.ensure_future(count(track)))


async def route(method, path, body):
    if method == "POST" and path == "/answer":
        await pc.setRemoteDescription(RTCSessionDescription(body, "offer"))
        await recorder.start()
        answer = await pc.createAnswer()
        await pc.setLocalDescription(answer)
        return 200, {"sdp": pc.localDescription.sdp}
    if method == "POST" and path == "/ice":
        init = json.loads(body)
        text = init.get("candidate", "")
        if text:
            c = candidate_from_sdp(text.split(":", 1)[1])
            c.sdpMid = init.get("sdpMid")
            c.sdpMLineIndex = init.get("sdpMLineIndex")
            await pc.addIceCandidate(c)
        return 200, {}
    if path == "/pli":
        for r in pc.getReceivers():
            if r.track and r.track.kind == "video":
                stats = await r.getStats()
                for s in stats.values():
                    if getattr(s, "type", "") == "inbound-rtp":
                        await r._send_rtcp_pli(s.ssrc)
                        return 200, {"ssrc": s.ssrc}
        return 409, {"error": "no video yet"}
    if path == "/state":
        return 200, {"connection": pc.connectionState, "ice": pc.iceConnectionState, **seen}
    if path == "/stop":
        await recorder.stop()
        return 200, {"path": out_path}
    return 404, {"error": "not here"}


loop = asyncio.new_event_loop()


class Handler(BaseHTTPRequestHandler):
    def serve(self, method):
        n = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(n).decode() if n else ""
        # The peer lives on one event loop; every request runs there.
        fut = asyncio.run_coroutine_threadsafe(route(method, self.path, body), loop)
        status, out = fut.result()
        data = json.dumps(out).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def log_message(self, *args):
        pass


async def setup():
    # The peer's objects belong to the loop that serves them.
    global pc, relay, recorder
    pc = RTCPeerConnection()
    pc.on("track", on_track)
    relay = MediaRelay()
    recorder = MediaRecorder(out_path)


threading.Thread(target=loop.run_forever, daemon=True).start()
asyncio.run_coroutine_threadsafe(setup(), loop).result()
srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(srv.server_address[1], flush=True)
srv.serve_forever()
