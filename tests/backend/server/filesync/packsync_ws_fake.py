# A loopback "/api/ws" for the pack-sync link, written with the websockets
# library, that misbehaves on purpose. Prints its port, then serves until
# killed. Any bearer is accepted.
#   deaf:  reads nothing more after the handshake, so pings go unanswered,
#          and sends a data frame every 20 ms
#   stall: reads nothing and sends nothing
import asyncio
import sys

import websockets


async def main():
    mode = sys.argv[1]

    async def check(path, headers):
        if path != "/api/ws":
            return (404, [], b"not found\n")
        return None

    async def handler(conn, path):
        conn.transport.pause_reading()
        try:
            while True:
                if mode == "deaf":
                    await conn.send('{"type":"tick"}')
                await asyncio.sleep(0.02)
        except websockets.ConnectionClosed:
            return

    async with websockets.serve(handler, "127.0.0.1", 0, process_request=check, ping_interval=None,
                                max_size=None) as srv:
        print(srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
