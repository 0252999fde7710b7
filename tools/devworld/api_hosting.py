# Hosting: the hosted server's REST reads and actions, and its console as
# the panel node's daemon speaks it: JSON messages {"event", "args"} over a
# WebSocket, opened with an "auth" message carrying the token the API gave.
import json
import re
import time

import websockets

from routes import route
from wire import reply

CONSOLE = re.compile(r"^/api/hosting/servers/([^/]+)/console-ws$")


def is_console(path):
    m = CONSOLE.match(path)
    return m.group(1) if m else None


def own(world, req, sid):
    h = world.hosted.get(sid)
    return h if h and req.user and h["owner"] == req.user["id"] else None


@route("GET", r"/api/hosting/servers/([^/]+)/console", auth=True)
def console_access(world, req, sid):
    h = own(world, req, sid)
    if not h:
        return None
    token = f"console-{sid}-{world.new_id()}"
    world.console_tokens = getattr(world, "console_tokens", {})
    world.console_tokens[token] = sid
    ws = world.base.replace("http://", "ws://", 1)
    return {"status": True, "socket": f"{ws}/api/hosting/servers/{sid}/console-ws", "token": token}


@route("GET", r"/api/hosting/servers/([^/]+)/(status|resources|metrics)", auth=True)
def hosted_status(world, req, sid, what):
    h = own(world, req, sid)
    if not h:
        return None
    return {"status": True, "state": h["status"], "resources": {
        "memory_bytes": 1_800_000_000, "memory_limit_bytes": h["ram_mb"] << 20, "cpu_absolute": 23.5,
        "disk_bytes": 2_400_000_000, "uptime": 3_600_000}}


@route("POST", r"/api/hosting/servers/([^/]+)/(power|command)", auth=True)
def hosted_action(world, req, sid, what):
    h = own(world, req, sid)
    if not h:
        return None
    b = req.json()
    if what == "power":
        h["status"] = {"start": "running", "stop": "offline", "restart": "running", "kill": "offline"}.get(
            b.get("action") or b.get("signal"), h["status"])
    else:
        h["console"].append("> " + str(b.get("command", "")))
    return {"status": True}


def _send(conn, event, *args):
    return conn.send(json.dumps({"event": event, "args": list(args)}))


async def console(world, conn, sid):
    h = world.hosted.get(sid)
    authed = False
    try:
        async for frame in conn:
            try:
                m = json.loads(frame)
            except ValueError:
                continue
            event, args = m.get("event", ""), m.get("args") or [""]
            if event == "auth":
                authed = h is not None and getattr(world, "console_tokens", {}).get(args[0]) == sid
                if not authed:
                    await _send(conn, "jwt error", "invalid token")
                    continue
                await _send(conn, "auth success")
                await _send(conn, "status", h["status"])
            elif not authed:
                await _send(conn, "jwt error", "not authenticated")
            elif event == "send logs":
                for line in h["console"][-100:]:
                    await _send(conn, "console output", line)
            elif event == "send stats":
                await _send(conn, "stats", json.dumps({"memory_bytes": 1_800_000_000, "cpu_absolute": 23.5,
                                                       "state": h["status"], "uptime": 3_600_000}))
            elif event == "send command":
                stamp = time.strftime("%H:%M:%S")
                for line in (f"> {args[0]}", f"[{stamp} INFO]: devworld ran: {args[0]}"):
                    h["console"].append(line)
                    await _send(conn, "console output", line)
            elif event == "set state":
                h["status"] = {"start": "running", "stop": "offline", "restart": "running"}.get(args[0], h["status"])
                await _send(conn, "status", h["status"])
    except websockets.ConnectionClosed:
        pass
