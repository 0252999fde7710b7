#!/usr/bin/python3
"""An independent WebRTC peer that sends one video file as a track.

Usage: video_sender.py FILE CODEC   (CODEC: VP8 or H264)

Lines of JSON on standard output: the offer {"type","sdp"}, then {"pli": n}
for every keyframe request that reaches the sender. Lines of JSON on
standard input: the answer, then the answerer's ICE candidates in their
standard JSON form. End of input ends the peer. ICE uses only 127.0.0.1.
"""
import asyncio
import json
import sys

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.contrib.media import MediaPlayer
from aiortc.rtcrtpsender import RTCRtpSender
from aiortc.sdp import candidate_from_sdp

# Loopback only: the test's traffic never leaves this host's lo.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def emit(obj):
    print(json.dumps(obj), flush=True)


async def main(path, codec):
    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection()
    player = MediaPlayer(path, loop=True)
    sender = pc.addTrack(player.video)
    caps = RTCRtpSender.getCapabilities("video")
    prefs = [c for c in caps.codecs if c.mimeType.lower() == "video/" + codec.lower()]
    pc.getTransceivers()[0].setCodecPreferences(prefs)

    plis = 0
    keyframe = sender._send_keyframe

    def counted():
        nonlocal plis
        plis += 1
        emit({"pli": plis})
        keyframe()

    sender._send_keyframe = counted

    await pc.setLocalDescription(await pc.createOffer())
    emit({"type": pc.localDescription.type, "sdp": pc.localDescription.sdp})
    answer = json.loads(await loop.run_in_executor(None, sys.stdin.readline))
    await pc.setRemoteDescription(RTCSessionDescription(answer["sdp"], answer["type"]))
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        c = json.loads(line)
        if c.get("candidate"):
            cand = candidate_from_sdp(c["candidate"].split(":", 1)[1])
            cand.sdpMid = c.get("sdpMid")
            cand.sdpMLineIndex = c.get("sdpMLineIndex")
            await pc.addIceCandidate(cand)
    await pc.close()


asyncio.run(main(sys.argv[1], sys.argv[2]))
