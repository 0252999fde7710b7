#!/usr/bin/python3
"""An independent WebRTC peer that a bridge peer calls, for the interop tests.

Lines of JSON on standard input: the offer {"type","sdp"}, then the
offerer's ICE candidates in their standard JSON form. End of input ends the
peer. Lines of JSON on standard output:
  {"answer": {"type","sdp"}}           candidates are inside the answer
  {"pcm": base64}                      one second of the received audio,
                                       signed 16-bit little-endian mono at
                                       48 kHz, once it is no longer silent
  {"dc": label, "text": s}             a text message on a channel
  {"dc": label, "binary": base64}      a binary message on a channel
The peer sends an 880 Hz tone on the offered audio transceiver and, once its
own channel "fromremote" opens, one text and one binary message on it. ICE
uses only 127.0.0.1.
"""
import asyncio
import base64
import fractions
import json
import math
import struct
import sys
import time

import aioice.ice
import av
from aiortc import MediaStreamTrack, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

RATE = 48000
FRAME = 960


def emit(obj):
    print(json.dumps(obj), flush=True)


class Tone(MediaStreamTrack):
    kind = "audio"

    def __init__(self, hz):
        super().__init__()
        self.hz = hz
        self.n = 0
        self.start = None

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        due = self.start + self.n / RATE
        wait = due - time.monotonic()
        if wait > 0:
            await asyncio.sleep(wait)
        samples = [int(8000 * math.sin(2 * math.pi * self.hz * (self.n + i) / RATE)) for i in range(FRAME)]
        frame = av.AudioFrame(format="s16", layout="mono", samples=FRAME)
        frame.planes[0].update(struct.pack("<%dh" % FRAME, *samples))
        frame.sample_rate = RATE
        frame.pts = self.n
        frame.time_base = fractions.Fraction(1, RATE)
        self.n += FRAME
        return frame


async def listen(track):
    got = bytearray()
    while len(got) < 2 * RATE:
        frame = await track.recv()
        raw = bytes(frame.planes[0])
        channels = len(frame.layout.channels)
        mono = struct.unpack("<%dh" % (len(raw) // 2), raw)[::channels]
        if not got and max(abs(s) for s in mono) < 500:
            continue
        got += struct.pack("<%dh" % len(mono), *mono)
    emit({"pcm": base64.b64encode(bytes(got[: 2 * RATE])).decode()})


def watch(channel):
    @channel.on("message")
    def on_message(m):
        if isinstance(m, str):
            emit({"dc": channel.label, "text": m})
        else:
            emit({"dc": channel.label, "binary": base64.b64encode(m).decode()})


async def main():
    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection()
    tasks = []

    @pc.on("datachannel")
    def on_datachannel(channel):
        watch(channel)

    @pc.on("track")
    def on_track(track):
        if track.kind == "audio":
            tasks.append(asyncio.ensure_future(listen(track)))

    offer = json.loads(await loop.run_in_executor(None, sys.stdin.readline))
    await pc.setRemoteDescription(RTCSessionDescription(offer["sdp"], offer["type"]))
    for t in pc.getTransceivers():
        if t.kind == "audio":
            t.sender.replaceTrack(Tone(880))
            t.direction = "sendrecv"
    own = pc.createDataChannel("fromremote")
    watch(own)

    @own.on("open")
    def on_open():
        own.send("привет от aiortc")
        own.send(b"\x00\x01\xfe\xff")

    await pc.setLocalDescription(await pc.createAnswer())
    emit({"answer": {"type": pc.localDescription.type, "sdp": pc.localDescription.sdp}})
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
    for t in tasks:
        t.cancel()
    await pc.close()


asyncio.run(main())
