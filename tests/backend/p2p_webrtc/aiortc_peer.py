# An independent WebRTC peer written with aiortc, speaking our signalling
# envelopes to the loopback fake of the API's /api/ws. It plays one side
# of a data-channel negotiation and echoes every byte that arrives on the
# "minecraft-data" channel until it has echoed the expected count.
#
# argv: ws-url token role(offer|answer) own-peer remote-peer remote-user room session bytes
# Prints "ready" once registered with the fake, "done <n>" after echoing.
import asyncio
import json
import sys

import websockets
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.rtcsctptransport import RTCSctpTransport
from aiortc.sdp import candidate_from_sdp

# aiortc 1.4 loses track of its flight size: a chunk that was gap-acked and
# is then sent again after a T3 expiry is counted into the flight but never
# out of it (the ack that follows skips chunks it believes acked). After a
# few lost packets the flight stays at or above the congestion window with
# nothing outstanding, no timer runs and the association never sends again,
# so the echo stalls for good under load. A chunk counted in is unacked.
_count_in = RTCSctpTransport._flight_size_increase


def _flight_size_increase(self, chunk):
    chunk._acked = False
    _count_in(self, chunk)


RTCSctpTransport._flight_size_increase = _flight_size_increase


async def main():
    url, token, role, me, them, them_user, room, session, want = sys.argv[1:10]
    want = int(want)
    ws = await websockets.connect(url, extra_headers={"Authorization": "Bearer " + token})
    await ws.recv()  # hello: registered
    print("ready", flush=True)
    seq = [0]

    async def send(typ, payload):
        seq[0] += 1
        await ws.send(json.dumps({
            "type": "p2p_signal", "request_id": "p2p_py_%d" % seq[0], "target_user_id": int(them_user),
            "data": {"type": typ, "room_id": room, "session_id": session, "from_peer_id": me,
                     "to_peer_id": them, "payload": payload}}))

    pc = RTCPeerConnection()
    done = asyncio.get_running_loop().create_future()
    attempt = "py0000000001"

    def serve(ch):
        echoed = [0]

        @ch.on("message")
        def on_message(m):
            if isinstance(m, str):
                m = m.encode()
            ch.send(m)
            echoed[0] += len(m)
            if echoed[0] >= want and not done.done():
                done.set_result(echoed[0])

    @pc.on("datachannel")
    def on_datachannel(ch):
        if ch.label == "minecraft-data":
            serve(ch)

    pending = []

    async def add_candidate(p):
        line = p.get("candidate", "")
        if not line:
            return
        if pc.remoteDescription is None:
            pending.append(p)
            return
        c = candidate_from_sdp(line.split(":", 1)[1])
        c.sdpMid = p.get("sdpMid")
        c.sdpMLineIndex = p.get("sdpMLineIndex")
        await pc.addIceCandidate(c)

    async def remote_set():
        for p in pending:
            await add_candidate(p)
        pending.clear()

    if role == "offer":
        ch = pc.createDataChannel("minecraft-data")
        serve(ch)
        await send("peer_ready", {"attempt": attempt})
        await pc.setLocalDescription(await pc.createOffer())
        # aiortc gathers before the description is set: the candidates
        # travel inside the SDP.
        await send("offer", {"type": "offer", "sdp": pc.localDescription.sdp, "attempt": attempt})

    async for frame in ws:
        msg = json.loads(frame)
        if msg.get("type") != "p2p_signal":
            continue
        d = msg["data"]
        typ, payload = d.get("type"), d.get("payload") or {}
        if typ == "offer" and role == "answer":
            attempt = payload.get("attempt", "")
            await pc.setRemoteDescription(RTCSessionDescription(payload["sdp"], "offer"))
            await remote_set()
            await pc.setLocalDescription(await pc.createAnswer())
            await send("answer", {"type": "answer", "sdp": pc.localDescription.sdp, "attempt": attempt})
        elif typ == "answer" and role == "offer":
            await pc.setRemoteDescription(RTCSessionDescription(payload["sdp"], "answer"))
            await remote_set()
        elif typ == "ice_candidate":
            await add_candidate(payload)
        if typ == "direct_connected":
            break

    n = await asyncio.wait_for(done, 120)
    print("done %d" % n, flush=True)
    # Killed by the test once it has read the echo.
    await asyncio.Future()


asyncio.run(main())
