# A loopback fake of the maker's API for two signed-in launchers, written
# with the websockets library: the REST calls (any method, with bodies) and
# the realtime socket at /api/ws on one port, listening on every address of
# the test's network so a launcher in another namespace reaches it too.
# Prints its port, then serves until killed.
#
# argv[1]: a JSON object from bearer token to user id; another bearer gets
#          401.
# argv[2]: a JSON file of replies {"METHOD /path": {"status", "body",
#          "push"}}; "push" {"to": user id, "frame": {...}} is sent to
#          every socket of that user before the reply goes out, as the
#          server tells a host of a friend's connect request. Unknown
#          routes answer 404.
# argv[3], optional: a file that gets one JSON line {"method", "path",
#          "user", "body"} per REST call, written before the reply.
# Socket frames from a client that name "target_user_id" are relayed to
# every socket of that user with "from_user_id" and "ts" set, in order;
# with none open the sender gets {"type":"ws_error","data":{"request_id",
# "code":"peer_offline"}}. Every accepted socket first gets a hello frame.
import asyncio
import http
import json
import os
import sys
import time
import urllib.parse

import websockets

# The any-method protocol is the development world's, shared with it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../tools/devworld"))
from wire import AnyMethodProtocol  # noqa: E402

users = json.loads(sys.argv[1])
with open(sys.argv[2]) as f:
    replies = json.load(f)
request_log = sys.argv[3] if len(sys.argv) > 3 else None
conns = {}


def reply(status, body):
    return (http.HTTPStatus(status), [("Content-Type", "application/json")], json.dumps(body).encode())


async def send_to(uid, frame):
    peers = list(conns.get(uid, ()))
    for p in peers:
        await p.send(frame)
    return len(peers)


class Protocol(AnyMethodProtocol):
    async def process_request(self, path, headers):
        url = urllib.parse.urlsplit(path)
        auth = headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        if token not in users:
            return reply(401, {"status": False, "message": "invalid token"})
        if url.path == "/api/ws":
            return None
        if request_log:
            with open(request_log, "a") as f:
                f.write(json.dumps({"method": self.method, "path": url.path, "user": users[token],
                                    "body": self.text}) + "\n")
        r = replies.get(self.method + " " + url.path)
        if r is None:
            return reply(404, {"status": False, "message": "not here"})
        push = r.get("push")
        if push:
            await send_to(push["to"], json.dumps(push["frame"]))
        return reply(r.get("status", 200), r["body"])


async def handler(conn, path):
    uid = users[conn.request_headers["Authorization"][len("Bearer "):]]
    conns.setdefault(uid, set()).add(conn)
    try:
        await conn.send(json.dumps({"type": "hello", "ts": int(time.time())}))
        async for frame in conn:
            try:
                msg = json.loads(frame)
            except ValueError:
                continue
            if not isinstance(msg, dict) or not msg.get("target_user_id"):
                continue
            msg["from_user_id"] = uid
            msg["ts"] = int(time.time() * 1000)
            if not await send_to(msg["target_user_id"], json.dumps(msg)):
                await conn.send(json.dumps({"type": "ws_error", "data": {
                    "request_id": msg.get("request_id", ""), "code": "peer_offline"}}))
    except websockets.ConnectionClosed:
        pass
    finally:
        conns[uid].discard(conn)


async def main():
    async with websockets.serve(handler, "0.0.0.0", 0, create_protocol=Protocol, ping_interval=None) as srv:
        print(srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
