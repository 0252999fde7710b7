# A loopback fake of the maker's API for the friends area, written with the
# websockets library: the realtime socket at /api/ws and the friends REST
# calls (GET and POST, with their bodies) on one port, so one base URL
# serves both. Prints its port, then serves until killed.
#
# argv[1] is the accepted bearer token; argv[2] a JSON file of replies
# {"GET /api/friends": {"status": 200, "body": {...}}, ...}. Unknown
# routes answer 404; a wrong bearer 401.
# A test steers it over plain HTTP:
#   /ctl/push?frame=<text>  -> the text goes to every open connection as a frame
#   /ctl/drop               -> every open connection is cut
#   /ctl/conns              -> {"accepted": n, "open": m}
#   /ctl/requests           -> [{"method", "path", "auth", "body"}, ...] of the REST calls
import asyncio
import http
import json
import os
import sys
import urllib.parse

import websockets

# The any-method protocol is the development world's, shared with it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../tools/devworld"))
from wire import AnyMethodProtocol  # noqa: E402

accepted = sys.argv[1]
with open(sys.argv[2]) as f:
    replies = json.load(f)

conns = set()
stats = {"accepted": 0}
requests = []


def reply(status, body):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    return (http.HTTPStatus(status), [("Content-Type", "application/json")], data)


class Protocol(AnyMethodProtocol):
    async def process_request(self, path, headers):
        url = urllib.parse.urlsplit(path)
        auth = headers.get("Authorization", "")
        if url.path == "/api/ws":
            return None if auth == "Bearer " + accepted else (http.HTTPStatus.UNAUTHORIZED, [], b"unauthorized\n")
        if url.path == "/ctl/push":
            frame = urllib.parse.parse_qs(url.query)["frame"][0]
            for c in list(conns):
                await c.send(frame)
            return reply(200, {"sent": len(conns)})
        if url.path == "/ctl/drop":
            n = len(conns)
            for c in list(conns):
                c.transport.abort()
            return reply(200, {"dropped": n})
        if url.path == "/ctl/conns":
            return reply(200, {"accepted": stats["accepted"], "open": len(conns)})
        if url.path == "/ctl/requests":
            return reply(200, requests)
        requests.append({"method": self.method, "path": url.path, "auth": auth, "body": self.text})
        if auth != "Bearer " + accepted:
            return reply(401, {"status": False, "message": "invalid token"})
        r = replies.get(self.method + " " + url.path)
        if r is None:
            return reply(404, {"status": False, "message": "not here"})
        return reply(r.get("status", 200), r["body"])


async def handler(conn, path):
    stats["accepted"] += 1
    conns.add(conn)
    try:
        async for _ in conn:
            pass
    except websockets.ConnectionClosed:
        pass
    finally:
        conns.discard(conn)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, create_protocol=Protocol, ping_interval=None) as srv:
        print(srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
