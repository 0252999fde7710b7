#!/usr/bin/python3
"""An independent WebSocket peer for the tests, driven over stdin/stdout.

One JSON command per input line, one JSON answer per output line, each
answer carrying the command's "id". Connections are named by "conn".

  {"op": "connect", "conn": "a", "url": "...", "origin": "...", "local_addr": "127.0.0.2",
   "read": true}         -> {"ok": true} | {"ok": false, "status": 403}
  {"op": "http", "url": "...", "headers": {...}, "local_addr": "127.0.0.2"}
                         -> {"status": 403, "body": "forbidden\n"}
  {"op": "raw_upgrade", "conn": "a", "url": "..."} -> {"status": 101}
                         (a bare handshake; afterwards the peer neither
                          reads nor writes, so it answers no ping)
  {"op": "raw_closed", "conn": "a", "timeout": 5} -> {"closed": true|false}
  {"op": "send", "conn": "a", "text": "..."}   -> {"ok": true}
  {"op": "recv", "conn": "a", "timeout": 5}    -> {"text": "..."} | {"closed": true} | {"timeout": true}
  {"op": "closed", "conn": "a", "timeout": 5}  -> {"closed": true|false}
  {"op": "close", "conn": "a"}                 -> {"ok": true}
  {"op": "serve", "port": 0}                   -> {"port": 12345}
  {"op": "received", "count": n, "timeout": 5} -> {"messages": [...]}
  {"op": "stop_server"}                        -> {"ok": true}

A connection made with "read": false never reads, so its peer's writes
back up once the socket buffers fill.
"""
import asyncio
import json
import socket
import sys
import urllib.parse

import websockets
import websockets.exceptions

conns = {}
server = None
server_conns = set()
received = []
received_event = asyncio.Event()


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def op_connect(cmd):
    kwargs = {"max_size": None, "ping_interval": None, "open_timeout": 10}
    if cmd.get("origin") is not None:
        kwargs["origin"] = cmd["origin"]
    if cmd.get("local_addr"):
        kwargs["local_addr"] = (cmd["local_addr"], 0)
    if cmd.get("read") is False:
        kwargs["max_queue"] = 1
        kwargs["read_limit"] = 1024
    try:
        ws = await websockets.connect(cmd["url"], **kwargs)
    except websockets.exceptions.InvalidStatusCode as e:
        return {"ok": False, "status": e.status_code}
    if cmd.get("read") is False:
        sock = ws.transport.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    conns[cmd["conn"]] = ws
    return {"ok": True}


async def op_http(cmd):
    u = urllib.parse.urlsplit(cmd["url"])
    kwargs = {}
    if cmd.get("local_addr"):
        kwargs["local_addr"] = (cmd["local_addr"], 0)
    reader, writer = await asyncio.open_connection(u.hostname, u.port, **kwargs)
    target = u.path + ("?" + u.query if u.query else "")
    head = [f"GET {target} HTTP/1.1", f"Host: {u.netloc}"]
    for k, v in cmd.get("headers", {}).items():
        head.append(f"{k}: {v}")
    writer.write(("\r\n".join(head) + "\r\n\r\n").encode())
    await writer.drain()
    data = await asyncio.wait_for(reader.read(), 10)
    writer.close()
    text = data.decode("utf-8", "replace")
    status_line, _, rest = text.partition("\r\n")
    _, _, body = rest.partition("\r\n\r\n")
    return {"status": int(status_line.split()[1]), "body": body}


raw = {}


async def op_raw_upgrade(cmd):
    u = urllib.parse.urlsplit(cmd["url"])
    reader, writer = await asyncio.open_connection(u.hostname, u.port)
    head = [f"GET {u.path}?{u.query} HTTP/1.1", f"Host: {u.netloc}", "Connection: Upgrade",
            "Upgrade: websocket", "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="]
    writer.write(("\r\n".join(head) + "\r\n\r\n").encode())
    await writer.drain()
    status_line = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
    raw[cmd["conn"]] = (reader, writer)
    return {"status": int(status_line.split()[1])}


async def op_raw_closed(cmd):
    reader, _ = raw[cmd["conn"]]
    loop = asyncio.get_running_loop()
    end = loop.time() + cmd.get("timeout", 10)
    # Whatever the hub sends (pings) is read and ignored until it hangs up.
    while loop.time() < end:
        try:
            data = await asyncio.wait_for(reader.read(4096), max(0.0, end - loop.time()))
        except asyncio.TimeoutError:
            break
        if not data:
            return {"closed": True}
    return {"closed": False}


async def op_recv(cmd):
    ws = conns[cmd["conn"]]
    try:
        msg = await asyncio.wait_for(ws.recv(), cmd.get("timeout", 10))
    except asyncio.TimeoutError:
        return {"timeout": True}
    except websockets.exceptions.ConnectionClosed:
        return {"closed": True}
    return {"text": msg if isinstance(msg, str) else msg.decode()}


async def op_closed(cmd):
    ws = conns[cmd["conn"]]
    try:
        await asyncio.wait_for(ws.wait_closed(), cmd.get("timeout", 10))
    except asyncio.TimeoutError:
        return {"closed": False}
    return {"closed": True}


async def handle(ws, path=None):
    server_conns.add(ws)
    try:
        async for msg in ws:
            received.append(msg if isinstance(msg, str) else msg.decode())
            received_event.set()
    except websockets.exceptions.ConnectionClosed:
        pass
    finally:
        server_conns.discard(ws)


async def op_serve(cmd):
    global server
    server = await websockets.serve(handle, "127.0.0.1", cmd.get("port", 0), ping_interval=None, max_size=None)
    port = next(iter(server.sockets)).getsockname()[1]
    return {"port": port}


async def op_received(cmd):
    loop = asyncio.get_running_loop()
    end = loop.time() + cmd.get("timeout", 10)
    while len(received) < cmd["count"] and loop.time() < end:
        received_event.clear()
        try:
            await asyncio.wait_for(received_event.wait(), max(0.0, end - loop.time()))
        except asyncio.TimeoutError:
            break
    return {"messages": list(received)}


async def op_stop_server(cmd):
    global server
    if server is not None:
        server.close()
        for ws in list(server_conns):
            ws.transport.abort()
        await server.wait_closed()
        server = None
    return {"ok": True}


async def run(cmd):
    op = cmd["op"]
    try:
        if op == "connect":
            ans = await op_connect(cmd)
        elif op == "http":
            ans = await op_http(cmd)
        elif op == "raw_upgrade":
            ans = await op_raw_upgrade(cmd)
        elif op == "raw_closed":
            ans = await op_raw_closed(cmd)
        elif op == "send":
            await conns[cmd["conn"]].send(cmd["text"])
            ans = {"ok": True}
        elif op == "recv":
            ans = await op_recv(cmd)
        elif op == "closed":
            ans = await op_closed(cmd)
        elif op == "close":
            await conns.pop(cmd["conn"]).close()
            ans = {"ok": True}
        elif op == "serve":
            ans = await op_serve(cmd)
        elif op == "received":
            ans = await op_received(cmd)
        elif op == "stop_server":
            ans = await op_stop_server(cmd)
        else:
            ans = {"error": "unknown op " + op}
    except Exception as e:  # the test sees what went wrong
        ans = {"error": f"{type(e).__name__}: {e}"}
    ans["id"] = cmd.get("id")
    out(ans)


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 26)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    tasks = set()
    while True:
        line = await reader.readline()
        if not line:
            break
        cmd = json.loads(line)
        t = asyncio.create_task(run(cmd))
        tasks.add(t)
        t.add_done_callback(tasks.discard)
    # End of input: drop every connection at once, without closing handshakes.
    for ws in list(conns.values()) + list(server_conns):
        ws.transport.abort()
    if server is not None:
        server.close()


asyncio.run(main())
