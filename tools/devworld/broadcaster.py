# A call participant's screen broadcast, sent the way a broadcasting
# launcher's call window sends it: a viewer asks over the call's signals
# ("stream_join"), gets an offer of a send-only video track and a send-only
# audio track ("stream_offer"), answers ("stream_answer") and trades ICE
# candidates ("stream_ice"); "stream_leave" ends its connection. The media
# come from a real WebRTC peer (aiortc) on loopback: a moving test picture
# as VP8, or as H.264 (as a launcher's broadcast sends it) with "codec":
# "h264", and silence as Opus.
#
# Control: POST /_world/broadcast {"user_id", "call_id", "codec"} starts one
# for that participant (its signals are taken here instead of reaching its
# own launchers); GET tells each viewer's connection state and frames sent;
# DELETE ends them all. A viewer's wish for another quality is only noted.
# Like a call window it says "hello" to the call's other participants once
# its link is up, and answers the first hello of each. With "link": "down"
# its link is not up yet: what is sent to it meanwhile is lost (GET lists
# it under "lost"), as it is for a window whose socket is still opening;
# POST again with "link": "up" brings it up.
import asyncio
import functools
import time

SIGNALS = ("stream_join", "stream_answer", "stream_ice", "stream_leave", "stream_quality", "hello")


def _broadcasts(world):
    if not hasattr(world, "broadcasts"):
        world.broadcasts = {}
    return world.broadcasts


def intercept(world, sender, frame):
    """Takes a viewer's broadcast signal addressed to a faked broadcaster."""
    target = frame.get("target_user_id")
    data = frame.get("data")
    b = _broadcasts(world).get(target)
    if not b or not isinstance(data, dict) or data.get("t") not in SIGNALS or data.get("call_id") != b.call_id:
        return False
    if b.link != "up":
        b.lost.append({"from": sender, "t": data["t"]})
    elif data["t"] == "hello":
        b.answer_hello(sender)
    else:
        asyncio.ensure_future(b.on_signal(sender, data))
    return True


async def control(world, method, body):
    casts = _broadcasts(world)
    if method == "POST":
        uid, cid = int(body.get("user_id") or 0), str(body.get("call_id") or "")
        if uid not in world.users or cid not in world.calls:
            return 404, {"ok": False, "error": "no such user or call"}
        link = "down" if body.get("link") == "down" else "up"
        old = casts.get(uid)
        if old and old.call_id == cid and "link" in body:
            old.set_link(link)
            return 200, {"ok": True}
        codec = str(body.get("codec") or "vp8").lower()
        if codec not in ("vp8", "h264"):
            return 400, {"ok": False, "error": "codec is vp8 or h264"}
        casts.pop(uid, None)
        if old:
            await old.close()
        casts[uid] = Broadcast(world, uid, cid, codec)
        casts[uid].set_link(link)
        return 200, {"ok": True}
    if method == "DELETE":
        for b in list(casts.values()):
            await b.close()
        casts.clear()
        return 200, {"ok": True}
    return 200, {str(uid): b.status() for uid, b in casts.items()}


@functools.cache
def _media():
    # Loaded on first use: the world starts without the WebRTC stack.
    import aioice.ice
    import av
    import numpy
    from aiortc import RTCPeerConnection, RTCSessionDescription, VideoStreamTrack
    from aiortc.mediastreams import AudioStreamTrack
    from aiortc.rtcrtpsender import RTCRtpSender
    from aiortc.sdp import candidate_from_sdp

    # Loopback only: a test's traffic never leaves its namespace's lo.
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

    class TestPicture(VideoStreamTrack):
        """A 320x180 picture whose bright bar moves, at the track's own pace."""

        def __init__(self, counter):
            super().__init__()
            self.counter = counter
            self.n = 0

        async def recv(self):
            pts, base = await self.next_timestamp()
            img = numpy.zeros((180, 320, 3), numpy.uint8)
            img[:, :] = (24, 34, 31)
            x = (self.n * 6) % 320
            img[40:140, x:x + 24] = (63, 178, 127)
            img[150:170, 20:300] = (48, 60, 56)
            self.n += 1
            self.counter["frames"] += 1
            frame = av.VideoFrame.from_ndarray(img, format="rgb24")
            frame.pts, frame.time_base = pts, base
            return frame

    return {"pc": RTCPeerConnection, "desc": RTCSessionDescription, "video": TestPicture,
            "audio": AudioStreamTrack, "sender": RTCRtpSender, "candidate": candidate_from_sdp}


class Broadcast:
    def __init__(self, world, user_id, call_id, codec="vp8"):
        self.world, self.user_id, self.call_id, self.codec = world, user_id, call_id, codec
        self.peers = {}  # viewer user id -> {"pc", "counter"}
        self.left = []
        self.asked = []  # the profiles viewers asked for, in order
        self.link = "down"
        self.lost = []  # signals sent while the link was down
        self.greeted = set()  # those whose hello was answered

    def set_link(self, link):
        was, self.link = self.link, link
        if was == "up" or link != "up":
            return
        call = self.world.calls.get(self.call_id) or {}
        for p in call.get("participants", []):
            if p["user_id"] != self.user_id and p["status"] == "joined":
                self.send(p["user_id"], {"t": "hello"})

    def answer_hello(self, viewer):
        # Only the first: a window that answers hellos with hellos while no
        # offer has come would keep the two going.
        if viewer not in self.greeted:
            self.greeted.add(viewer)
            self.send(viewer, {"t": "hello"})

    def send(self, viewer, data):
        self.world.push(viewer, {"type": "call_signal", "request_id": f"cast-{time.time_ns()}",
                                 "from_user_id": self.user_id, "data": {"call_id": self.call_id, **data}})

    async def on_signal(self, viewer, data):
        t = data["t"]
        try:
            if t == "stream_join":
                await self.drop(viewer)
                await self.offer(viewer)
            elif t == "stream_answer" and viewer in self.peers:
                m = _media()
                d = data.get("desc") or {}
                await self.peers[viewer]["pc"].setRemoteDescription(m["desc"](d.get("sdp", ""), d.get("type", "answer")))
            elif t == "stream_ice" and viewer in self.peers:
                c = data.get("candidate") or {}
                line = c.get("candidate") or ""
                if line:
                    cand = _media()["candidate"](line.split(":", 1)[1])
                    cand.sdpMid, cand.sdpMLineIndex = c.get("sdpMid"), c.get("sdpMLineIndex")
                    await self.peers[viewer]["pc"].addIceCandidate(cand)
            elif t == "stream_quality":
                self.asked.append(data.get("profile"))
            elif t == "stream_leave":
                await self.drop(viewer)
                self.left.append(viewer)
        except Exception as e:  # a bad signal from the page ends that viewer, not the world
            print(f"broadcast: {t} from {viewer}: {e!r}", flush=True)

    async def offer(self, viewer):
        m = _media()
        pc = m["pc"]()
        counter = {"frames": 0}
        pc.addTransceiver(m["video"](counter), direction="sendonly")
        pc.addTransceiver(m["audio"](), direction="sendonly")
        mime = "video/" + self.codec
        only = [c for c in m["sender"].getCapabilities("video").codecs if c.mimeType.lower() == mime]
        pc.getTransceivers()[0].setCodecPreferences(only)
        self.peers[viewer] = {"pc": pc, "counter": counter}
        # aiortc gathers every candidate before the offer is set: they travel in it.
        await pc.setLocalDescription(await pc.createOffer())
        self.send(viewer, {"t": "stream_offer", "desc": {"type": "offer", "sdp": pc.localDescription.sdp}})

    async def drop(self, viewer):
        p = self.peers.pop(viewer, None)
        if p:
            await p["pc"].close()

    async def close(self):
        for v in list(self.peers):
            await self.drop(v)

    def status(self):
        return {"call_id": self.call_id, "codec": self.codec, "left": self.left, "asked": self.asked, "link": self.link, "lost": self.lost,
                "viewers": {str(v): {"state": p["pc"].connectionState, "frames": p["counter"]["frames"]}
                            for v, p in self.peers.items()}}
