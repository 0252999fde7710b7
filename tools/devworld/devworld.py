#!/usr/bin/env python3
# The development world: the maker's services (and, with --public, the
# public ones the launcher reaches) on one loopback port, seeded afresh on
# every start. The first line on stdout is the port; --ready-file gets a
# JSON object with every base URL the launcher needs. One line per request
# goes to stderr (or --log). Faults are switched on through "/_world/".
import argparse
import asyncio
import json
import os
import signal
import sys
import time
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import websockets  # noqa: E402

import api_content  # noqa: E402,F401  (registers its routes)
import api_hosting  # noqa: E402
import api_links  # noqa: E402,F401  (before api_social: its link previews of the world's pages come first)
import api_microsoft  # noqa: E402,F401
import api_mojang  # noqa: E402
import api_packs  # noqa: E402,F401  (the owner's edits and the review actions on published packs)
import api_public  # noqa: E402,F401
import api_relay  # noqa: E402
import api_social  # noqa: E402
import control  # noqa: E402
import file_relay  # noqa: E402
import routes  # noqa: E402
from state import World  # noqa: E402
from wire import AnyMethodProtocol, reply  # noqa: E402

WORLD = None
LOG = sys.stderr


def log_line(method, path, status, started, user):
    ms = (time.monotonic() - started) * 1000
    print(f"{method} {path} {status} {ms:.0f}ms user={user['id'] if user else '-'}", file=LOG, flush=True)


class Protocol(AnyMethodProtocol):
    async def process_request(self, path, headers):
        started = time.monotonic()
        # A public service's real host name (a test's hosts file sends it
        # here) answers under that service's prefix.
        host = headers.get("Host", "").rsplit(":", 1)[0].lower()
        if WORLD.public and host in api_mojang.HOSTS:
            path = api_mojang.HOSTS[host] + path
        req = routes.Request(self.method, path, headers, self.body)
        req.user = WORLD.user_for(req.token)
        if req.user is None and req.path.startswith("/launcher/api/"):
            # The server catalog's client sends the launcher token bare.
            req.user = WORLD.user_for(headers.get("Authorization", "").strip())
        self.world_user = req.user
        # Which of a client's links this is: a launcher keeps one shared
        # socket beside others (pack sync) that carry no calls or messages.
        self.client_kind = headers.get("X-Client-Kind", "")
        self.started = started
        fault = control.take_fault(WORLD, req)
        if fault is not None:
            out = await control.apply_fault(WORLD, fault, self, req)
            if out is not None:
                status = int(out[0])
                log_line(req.method, path, status, started, req.user)
                WORLD.record(req, status)
                return out
        if api_hosting.is_console(req.path) and "Upgrade" in headers:
            # The node's daemon checks the token its first message carries.
            self.console_uuid = api_hosting.is_console(req.path)
            log_line(req.method, path, 101, started, req.user)
            WORLD.record(req, 101)
            return None
        if req.path in ("/api/ws", "/api/p2p/ws") and self.method == "GET" and "Upgrade" in headers:
            if req.user is None:
                log_line(req.method, path, 401, started, None)
                return reply(401, {"status": False, "message": "invalid token"})
            log_line(req.method, path, 101, started, req.user)
            WORLD.record(req, 101)
            return None
        if req.path.startswith("/_world/"):
            out = await control.handle(WORLD, req)
        else:
            try:
                out = await routes.finish(routes.dispatch(WORLD, req))
            except Exception as exc:  # a world fault shows as a 500, never ends the world
                import traceback
                traceback.print_exc(file=LOG)
                out = reply(500, {"status": False, "message": f"devworld: {exc}"})
        status = int(out[0])
        log_line(req.method, path, status, started, req.user)
        if not req.path.startswith("/_world/"):
            WORLD.record(req, status)
        return out


async def ws_handler(conn, path):
    if getattr(conn, "console_uuid", None):
        await api_hosting.console(WORLD, conn, conn.console_uuid)
        return
    user = conn.world_user
    uid = user["id"]
    WORLD.sockets.setdefault(uid, set()).add(conn)
    came_online = len(WORLD.sockets[uid]) == 1
    try:
        await conn.send(json.dumps({"type": "hello", "ts": int(time.time() * 1000)}))
        if came_online:
            WORLD.push_friends(uid, {"type": "friend_online", "data": {"user_id": uid, "status": "online"}})
        async for frame in conn:
            WORLD.received.append({"user_id": uid, "frame": frame if isinstance(frame, str) else ""})
            msg = api_social.decode(frame) if isinstance(frame, str) else None
            if msg is None:
                continue
            if msg.get("type") in ("ping",):
                await conn.send(json.dumps({"type": "pong", "ts": int(time.time() * 1000)}))
                continue
            api_social.relay_signal(WORLD, uid, msg)
    except websockets.ConnectionClosed:
        pass
    finally:
        WORLD.sockets.get(uid, set()).discard(conn)
        if not WORLD.sockets.get(uid):
            WORLD.push_friends(uid, {"type": "friend_offline", "data": {"user_id": uid, "status": "offline"}})


async def main():
    global WORLD, LOG
    p = argparse.ArgumentParser(description="Kestrova development world")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--ready-file", default="")
    p.add_argument("--log", default="")
    p.add_argument("--public", action="store_true", help="also serve the public services' fakes")
    p.add_argument("--quiet", action="store_true", help="no request lines")
    p.add_argument("--prebuild", action="store_true", help="build the game jar, loader and Java runtime, then end")
    args = p.parse_args()
    if args.prebuild:
        api_mojang.prebuild()
        return
    if args.public:
        # Started before the world answers: by the time a launcher asks for a
        # runtime it is built or well under way.
        threading.Thread(target=api_mojang.prebuild, daemon=True).start()
    if args.log:
        LOG = open(args.log, "a", buffering=1)
    if args.quiet:
        LOG = open(os.devnull, "w")
    async with websockets.serve(ws_handler, args.host, args.port, create_protocol=Protocol, ping_interval=None,
                                max_size=64 << 20) as srv:
        port = srv.sockets[0].getsockname()[1]
        base = f"http://{args.host}:{port}"
        WORLD = World(base)
        WORLD.public = args.public
        WORLD.start_relay = lambda host: file_relay.start(WORLD, host)
        relay_port = await control.start_side_services(WORLD, args.host)
        ready = WORLD.ready_info(port, relay_port)
        # The ready file first: whoever reads the port may read the file.
        if args.ready_file:
            tmp = args.ready_file + ".tmp"
            with open(tmp, "w") as f:
                json.dump(ready, f, indent=1)
            os.replace(tmp, args.ready_file)
        print(port, flush=True)
        print(f"devworld ready {base}", file=LOG, flush=True)
        done = asyncio.get_running_loop().create_future()
        for sig in (signal.SIGTERM, signal.SIGINT):
            asyncio.get_running_loop().add_signal_handler(sig, lambda: done.done() or done.set_result(None))
        try:
            await done
        finally:
            api_relay.stop_relays(WORLD)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
