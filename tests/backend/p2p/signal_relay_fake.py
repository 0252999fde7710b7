# A loopback fake of the API's WebSocket at /api/ws that relays signalling
# envelopes between signed-in users, written with the websockets library.
# Prints its port, then serves until killed.
#
# argv[1]: a JSON object from bearer token to user id. A handshake with
# another bearer is refused with 401. Every accepted connection first gets
# a hello frame. Each text frame from a client:
#   an object with "target_user_id"  -> relayed to every connection of that
#                                       user with "from_user_id" set to the
#                                       sender's id and "ts"; when that user
#                                       has no connection the sender gets
#                                       {"type":"ws_error","data":{"request_id",
#                                       "code":"peer_offline"}}
#   {"type":"say","frames":[...]}    -> each text sent back as its own frame
#   anything else                    -> ignored
import asyncio
import json
import sys
import time

import websockets


async def main():
    users = json.loads(sys.argv[1])
    conns = {}

    async def check(path, headers):
        if path != "/api/ws":
            return (404, [], b"not found\n")
        auth = headers.get("Authorization", "")
        if not auth.startswith("Bearer ") or auth[len("Bearer "):] not in users:
            return (401, [], b"unauthorized\n")
        return None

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
                if not isinstance(msg, dict):
                    continue
                if msg.get("type") == "say":
                    for f in msg["frames"]:
                        await conn.send(f)
                    continue
                target = msg.get("target_user_id")
                if not target:
                    continue
                peers = list(conns.get(target, ()))
                if not peers:
                    await conn.send(json.dumps({"type": "ws_error", "data": {
                        "request_id": msg.get("request_id", ""), "code": "peer_offline"}}))
                    continue
                msg["from_user_id"] = uid
                msg["ts"] = int(time.time() * 1000)
                out = json.dumps(msg)
                for p in peers:
                    await p.send(out)
        finally:
            conns[uid].discard(conn)

    async with websockets.serve(handler, "127.0.0.1", 0, process_request=check, ping_interval=None) as srv:
        print(srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
