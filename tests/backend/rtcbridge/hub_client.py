"""A page's side of the media hub, for the hub tests: python3-websockets
speaking the hub's frames and commands. Usage: hub_client.py MODE URL [ID]."""
import asyncio
import json
import struct
import sys

import websockets


def out(*a):
    print(*a, flush=True)


async def status(url):
    try:
        async with websockets.connect(url):
            return 101
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code


async def refuse(url):
    base, _, _ = url.partition("?")
    out("wrong-token", await status(base + "?token=" + "0" * 48))
    out("no-token", await status(base))
    out("other-path", await status(url.replace("/rtcbridge?", "/other?")))


async def replace(url, sink):
    first = await websockets.connect(url)
    await first.send(json.dumps({"t": "sub", "id": sink}))
    await first.send(json.dumps({"t": "pli", "id": sink}))
    out("first", await first.recv())
    second = await websockets.connect(url)
    try:
        await first.recv()
        out("first-open")
    except websockets.exceptions.ConnectionClosed:
        out("first-closed")
    await second.send(json.dumps({"t": "pli", "id": sink}))
    out("second", await second.recv())
    await second.close()


async def frames(url):
    async with websockets.connect(url) as ws:
        # Malformed and foreign frames are dropped without a reply.
        await ws.send(b"\x01\x00")
        await ws.send(b"\x01\x00\x05mic")
        await ws.send("not json")
        await ws.send(json.dumps({"t": "other", "id": "x"}))
        # A muted microphone frame with an odd payload, then a live one.
        await ws.send(bytes([1, 1, 3]) + b"mic" + struct.pack("<I", 1) + struct.pack("<hh", -2, 300) + b"\x07")
        await ws.send(bytes([1, 0, 3]) + b"mic" + struct.pack("<I", 2) + struct.pack("<hhh", 1, 2, 3))
        for _ in range(2):
            m = await ws.recv()
            t, flags, n = m[0], m[1], m[2]
            ident = m[3:3 + n].decode()
            (counter,) = struct.unpack("<I", m[3 + n:7 + n])
            body = m[7 + n:]
            samples = list(struct.unpack("<%dh" % (len(body) // 2), body))
            out("frame", t, flags, ident, counter, samples)


async def idle(url):
    ws = await websockets.connect(url, max_queue=1, read_limit=1024, write_limit=1024)
    # The hub's answer to a keyframe request shows that it took this
    # connection as the page's; from then on nothing is read.
    await ws.send(json.dumps({"t": "pli", "id": "idle"}))
    await ws.recv()
    out("ready")
    await asyncio.sleep(3600)
    await ws.close()


mode, url = sys.argv[1], sys.argv[2]
rest = sys.argv[3:]
asyncio.run({"refuse": refuse, "replace": replace, "frames": frames, "idle": idle}[mode](url, *rest))
