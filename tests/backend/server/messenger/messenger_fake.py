# A loopback fake of the maker's API for the messenger, written with the
# websockets library: the realtime socket at /api/ws and a few REST
# replies on the same port. Prints its port, then serves until killed.
#
# argv[1] is the accepted bearer token; argv[2], when given and not empty,
# is a JSON file of REST replies {"/api/msg/unread": {...}, ...} (GET, by
# path); argv[3], when given, the port to listen on (else any free one).
# Messages sent to /api/msg/conversations/<id>/messages (POST) are accepted
# and kept (answered 503 while refusing).
# A test steers it over plain HTTP:
#   /ctl/push?frame=<text>[&kind=<k>]
#                           -> the text goes to every open connection as a frame
#                              (with kind: to those of that X-Client-Kind only)
#   /ctl/drop               -> every open connection is cut
#   /ctl/refuse?on=1|0      -> while on, handshakes are refused with 503
#   /ctl/conns              -> {"accepted": n, "open": m, "kinds": [...], "open_kinds": [...]}
#   /ctl/received           -> [text, ...]: every frame the clients sent, in order
#   /ctl/posted             -> [{"path", "body"}, ...]: every message sent, in order
import asyncio
import http
import json
import re
import os
import sys
import urllib.parse

import websockets

# The any-method protocol is the development world's, shared with it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../tools/devworld"))
from wire import AnyMethodProtocol  # noqa: E402

accepted = sys.argv[1]
replies = {}
if len(sys.argv) > 2 and sys.argv[2]:
    with open(sys.argv[2]) as f:
        replies = json.load(f)
port = int(sys.argv[3]) if len(sys.argv) > 3 else 0

conns = set()
stats = {"accepted": 0, "kinds": []}
received = []
posted = []
refusing = [False]


def reply(status, obj):
    return (http.HTTPStatus(status), [("Content-Type", "application/json")], json.dumps(obj).encode())


async def check(path, headers):
    url = urllib.parse.urlsplit(path)
    if url.path == "/api/ws":
        if headers.get("Authorization") != "Bearer " + accepted:
            return (http.HTTPStatus.UNAUTHORIZED, [], b"unauthorized\n")
        if refusing[0]:
            return (http.HTTPStatus.SERVICE_UNAVAILABLE, [], b"later\n")
        return None
    if url.path == "/ctl/refuse":
        refusing[0] = urllib.parse.parse_qs(url.query)["on"][0] == "1"
        return reply(200, {"refusing": refusing[0]})
    if url.path == "/ctl/push":
        q = urllib.parse.parse_qs(url.query)
        frame = q["frame"][0]
        kind = q.get("kind", [None])[0]
        to = [c for c in conns if kind is None or c.request_headers.get("X-Client-Kind", "") == kind]
        for c in to:
            await c.send(frame)
        return reply(200, {"sent": len(to)})
    if url.path == "/ctl/drop":
        n = len(conns)
        for c in list(conns):
            c.transport.abort()
        return reply(200, {"dropped": n})
    if url.path == "/ctl/conns":
        return reply(200, {"accepted": stats["accepted"], "open": len(conns), "kinds": stats["kinds"],
                           "open_kinds": sorted(c.request_headers.get("X-Client-Kind", "") for c in conns)})
    if url.path == "/ctl/received":
        return reply(200, received)
    if url.path == "/ctl/posted":
        return reply(200, posted)
    if url.path in replies:
        if headers.get("Authorization") != "Bearer " + accepted:
            return reply(401, {"status": False, "message": "invalid token"})
        return reply(200, replies[url.path])
    return reply(404, {"status": False, "message": "not here"})


MESSAGES = re.compile(r"^/api/msg/conversations/(\d+)/messages$")


def post(path, headers, body):
    match = MESSAGES.match(urllib.parse.urlsplit(path).path)
    if not match:
        return reply(404, {"status": False, "message": "not here"})
    if headers.get("Authorization") != "Bearer " + accepted:
        return reply(401, {"status": False, "message": "invalid token"})
    if refusing[0]:
        return (http.HTTPStatus.SERVICE_UNAVAILABLE, [], b"later\n")
    sent = json.loads(body)
    posted.append({"path": path, "body": sent})
    message = {"id": len(posted), "conversation_id": int(match.group(1)),
               "client_message_id": sent.get("client_message_id", ""), "body": sent.get("body", "")}
    return reply(200, {"status": True, "message": message, "created": True})


class Protocol(AnyMethodProtocol):
    async def process_request(self, path, headers):
        if self.method == "POST":
            return post(path, headers, self.body)
        return await check(path, headers)


async def handler(conn, path):
    stats["accepted"] += 1
    stats["kinds"].append(conn.request_headers.get("X-Client-Kind", ""))
    conns.add(conn)
    try:
        async for frame in conn:
            received.append(frame)
    except websockets.ConnectionClosed:
        pass
    finally:
        conns.discard(conn)


async def main():
    async with websockets.serve(handler, "127.0.0.1", port, create_protocol=Protocol, ping_interval=None) as srv:
        print(srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
