# A loopback fake of the API's WebSocket at /api/ws, written with the
# websockets library. Prints its port, then serves until killed.
#
# A handshake whose bearer is not the accepted token (argv[1]) is refused
# with 401. With a certificate and its key (argv[2], argv[3]) it serves
# TLS. Every accepted connection first gets a hello frame carrying the
# handshake headers; then each text frame from the client is answered:
#   {"type":"say","frames":[...]}  -> each text sent as its own frame
#   {"type":"close"}               -> the connection is dropped
#   {"type":"deaf"}                -> nothing more is read (so no ping is
#                                     answered); a tick frame goes out
#                                     every 20 ms until the client leaves
#   anything else                  -> {"type":"echo","event":<frame>}
import asyncio
import json
import ssl
import sys

import websockets


async def main():
    accepted = sys.argv[1]

    async def check(path, headers):
        if path != "/api/ws":
            return (404, [], b"not found\n")
        if headers.get("Authorization") != "Bearer " + accepted:
            return (401, [], b"unauthorized\n")
        return None

    async def handler(conn, path):
        hdrs = {k: conn.request_headers.get(k, "") for k in ("Authorization", "X-Device-Id", "X-Client-Kind")}
        await conn.send(json.dumps({"type": " Hello ", "ts": 1712345678, "event": {"headers": hdrs}}))
        async for frame in conn:
            try:
                msg = json.loads(frame)
            except ValueError:
                msg = None
            if isinstance(msg, dict) and msg.get("type") == "say":
                for f in msg["frames"]:
                    await conn.send(f)
            elif isinstance(msg, dict) and msg.get("type") == "close":
                conn.transport.abort()
                return
            elif isinstance(msg, dict) and msg.get("type") == "deaf":
                conn.transport.pause_reading()
                try:
                    while True:
                        await conn.send('{"type":"tick"}')
                        await asyncio.sleep(0.02)
                except websockets.ConnectionClosed:
                    return
            else:
                await conn.send('{"type":"echo","event":' + frame + "}")

    # No pings from this side: the client's own pings keep it alive.
    tls = None
    if len(sys.argv) > 3:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[2], sys.argv[3])
    async with websockets.serve(handler, "127.0.0.1", 0, process_request=check, ping_interval=None,
                                ssl=tls) as srv:
        print(srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
