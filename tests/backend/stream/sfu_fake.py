# A loopback fake of the broadcast forwarding server: GET /sfu/info with
# its caps, and the signalling WebSocket at /sfu/ws, written with the
# websockets library. The server's offers come from an aiortc peer that
# receives one video and one audio track. Prints its port, then serves.
#
# argv[1]: the caps as a comma-separated list ("" for none, "HUGE" for an
# info body of 100 KiB). argv[2]: what each connection does, comma-separated
# and in order (the last repeats):
#   offer   "joined", two early candidates, an offer; after the answer a
#           second offer; then it holds
#   drop    cut right after "join"
#   hold    "joined", then holds
#   forbid  the handshake is refused with 403
#   closed  "joined", then {"type":"closed","reason":"room ended"}
# argv[3] (optional) "apply": the first answer is applied, so media flows,
# and the video frames received are counted.
# A test steers it over plain HTTP:
#   /ctl/log   -> [{"conn": n, "query": {...}, "msg": {...}}, ...] every message received
#   /ctl/drop  -> every open connection is cut
#   /ctl/conns -> {"accepted": n, "open": m}
#   /ctl/media -> {"frames": video frames received}
import asyncio
import http
import json
import sys
import urllib.parse

import websockets
from aiortc import RTCPeerConnection, RTCSessionDescription
from websockets.legacy.server import WebSocketServerProtocol

caps = sys.argv[1]
script = sys.argv[2].split(",")
apply_answer = len(sys.argv) > 3 and sys.argv[3] == "apply"
media = {"frames": 0}
received = []
conns = set()
stats = {"accepted": 0}

EARLY = [
    "candidate:1 1 udp 2130706431 127.0.0.1 40001 typ host",
    "candidate:2 1 udp 2130706431 127.0.0.1 40002 typ host",
]


def reply(status, body):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    return (http.HTTPStatus(status), [("Content-Type", "application/json")], data)


def behaviour(n):
    return script[min(n, len(script) - 1)]


class Protocol(WebSocketServerProtocol):
    async def process_request(self, path, headers):
        url = urllib.parse.urlsplit(path)
        if url.path == "/sfu/info":
            if caps == "HUGE":
                return reply(200, b'{"caps":["stream_v1"],"pad":"' + b"x" * 100 * 1024 + b'"}')
            return reply(200, {"caps": [c for c in caps.split(",") if c]})
        if url.path == "/ctl/log":
            return reply(200, received)
        if url.path == "/ctl/drop":
            for c in list(conns):
                c.transport.abort()
            return reply(200, {"dropped": True})
        if url.path == "/ctl/media":
            return reply(200, media)
        if url.path == "/ctl/conns":
            return reply(200, {"accepted": stats["accepted"], "open": len(conns)})
        if url.path != "/sfu/ws":
            return reply(404, {"error": "not here"})
        if behaviour(stats["accepted"]) == "forbid":
            stats["accepted"] += 1
            return (http.HTTPStatus.FORBIDDEN, [], b"forbidden\n")
        return None


async def count_video(track):
    while True:
        try:
            await track.recv()
        except Exception:
            return
        media["frames"] += 1


def offer_text(pc):
    # aiortc numbers the audio level extension 2 in the audio section while
    # 2 is abs-send-time in the bundled video section, and then parses one
    # as the other (its receive loop dies on the first audio packet): the
    # offer leaves the audio level out.
    lines = pc.localDescription.sdp.split("\r\n")
    return "\r\n".join(l for l in lines if "ssrc-audio-level" not in l)


async def offer_of(pc):
    offer = await pc.createOffer()
    await pc.setLocalDescription(offer)
    return offer_text(pc)


async def handler(conn, path):
    n = stats["accepted"]
    stats["accepted"] += 1
    conns.add(conn)
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(path).query))
    what = behaviour(n)
    pc = None
    answers = 0
    try:
        async for raw in conn:
            msg = json.loads(raw)
            received.append({"conn": n, "query": query, "msg": msg})
            t = msg.get("type")
            if t == "join":
                if what == "drop":
                    conn.transport.abort()
                    return
                await conn.send(json.dumps({"type": "joined"}))
                if what == "closed":
                    await conn.send(json.dumps({"type": "closed", "reason": "room ended"}))
                if what == "offer":
                    for c in EARLY:
                        await conn.send(json.dumps({"type": "ice", "candidate": {"candidate": c, "sdpMid": "0", "sdpMLineIndex": 0}}))
                    pc = RTCPeerConnection()

                    @pc.on("track")
                    def on_track(track):
                        if track.kind == "video":
                            asyncio.ensure_future(count_video(track))

                    pc.addTransceiver("video", direction="recvonly")
                    pc.addTransceiver("audio", direction="recvonly")
                    await conn.send(json.dumps({"type": "offer", "sdp": await offer_of(pc)}))
            elif t == "answer" and pc is not None:
                answers += 1
                if answers == 1 and apply_answer:
                    await pc.setRemoteDescription(RTCSessionDescription(msg["sdp"], "answer"))
                elif answers == 1:
                    await conn.send(json.dumps({"type": "offer", "sdp": offer_text(pc)}))
    except websockets.ConnectionClosed:
        pass
    finally:
        conns.discard(conn)
        if pc is not None:
            await pc.close()


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, create_protocol=Protocol, ping_interval=None) as srv:
        print(srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
