#!/usr/bin/python3
"""A stand-in for a chat, call or viewer window process, written against
the window hub's wire format with python3-websockets.

It finds the hub as a real child does (KESTROVA_IPC, KESTROVA_WINDOW_ID),
appends one JSON line per event to the file named by FAKE_WINDOW_LOG:

  {"ev": "start", "pid": 123, "window": "chat-2", "args": [...], "ipc": true}
  {"ev": "msg", "pid": 123, "window": "chat-2", "msg": {...}}

and exits on the hub's "close" unless FAKE_WINDOW_STUBBORN is set; with
FAKE_WINDOW_SAYS_CLOSED it first tells the hub its window has closed, as a
real window does on its way out.
FAKE_WINDOW_DELAY_MS holds the connection back that long. Without a hub
it waits until killed. It also ends when its parent goes away.
"""
import asyncio
import json
import os
import sys

import websockets
import websockets.exceptions


def log(obj):
    obj["pid"] = os.getpid()
    obj["window"] = os.environ.get("KESTROVA_WINDOW_ID", "")
    line = json.dumps(obj) + "\n"
    fd = os.open(os.environ["FAKE_WINDOW_LOG"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)


async def orphaned(parent):
    while os.getppid() == parent:
        await asyncio.sleep(0.05)


async def talk(url):
    try:
        async with websockets.connect(url, ping_interval=None, max_size=None) as ws:
            async for text in ws:
                msg = json.loads(text)
                log({"ev": "msg", "msg": msg})
                if msg.get("type") != "close":
                    continue
                if os.environ.get("FAKE_WINDOW_SAYS_CLOSED"):
                    await ws.send(json.dumps({"type": "window_closed", "window": os.environ.get("KESTROVA_WINDOW_ID", "")}))
                if not os.environ.get("FAKE_WINDOW_STUBBORN"):
                    return
    except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException):
        # The hub went away: a real window would redial; this one ends.
        return


async def main():
    parent = os.getppid()
    hub = os.environ.get("KESTROVA_IPC", "").strip()
    log({"ev": "start", "args": sys.argv[1:], "ipc": bool(hub)})
    delay = int(os.environ.get("FAKE_WINDOW_DELAY_MS", "0"))
    if delay:
        await asyncio.sleep(delay / 1000)
    watch = asyncio.ensure_future(orphaned(parent))
    if not hub:
        await watch
        return
    port, token = hub.split(":", 1)
    window = os.environ.get("KESTROVA_WINDOW_ID", "")
    url = f"ws://127.0.0.1:{port}/ipc?token={token}&window={window}"
    chat = asyncio.ensure_future(talk(url))
    await asyncio.wait([watch, chat], return_when=asyncio.FIRST_COMPLETED)


asyncio.run(main())
