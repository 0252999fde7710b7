#!/usr/bin/env python3
"""A relay file channel on loopback: pairs a sender and a receiver by
channel id and secret, answers each hello with "handshake"/"accepted" and,
once both are there, "ready"/"ready"; then passes the sender's descriptor
lines and bytes through to the receiver, reports progress to both and ends
with "completed" (or "disconnected" when the sender goes away mid-file).

Channels come from argv: "channel_id=secret" each. Prints its port first.
The API fake imports serve_relay to run the same relay beside itself.
"""
import json
import socket
import sys
import threading

lock = threading.Lock()
waiting = {}  # channel id -> (role, conn, reader, hello)


def send(conn, frame):
    conn.sendall((json.dumps(frame) + "\n").encode())


def relay(channel, sender, sreader, hello, receiver, done_cb):
    total = sum(max(0, f["size"]) for f in hello["files"])
    for c in (sender, receiver):
        send(c, {"type": "ready", "status": "ready", "channel_id": channel, "total_bytes": total})
    done = 0
    try:
        for f in hello["files"]:
            line = sreader.readline()
            if not line:
                raise EOFError("sender closed")
            receiver.sendall(line)
            left = max(0, json.loads(line)["size"])
            while left:
                chunk = sreader.read(min(left, 65536))
                if not chunk:
                    raise EOFError("sender closed")
                receiver.sendall(chunk)
                left -= len(chunk)
            done += max(0, f["size"])
            progress = {"type": "progress", "status": "transferring", "channel_id": channel,
                        "transferred_bytes": done, "total_bytes": total, "current_file": f["path"]}
            send(sender, progress)
        final = {"type": "completed", "status": "completed", "channel_id": channel, "total_bytes": total,
                 "transferred_bytes": done}
    except (EOFError, OSError) as e:
        final = {"type": "disconnected", "status": "disconnected", "channel_id": channel, "reason": str(e)}
    done_cb(channel, final["type"])
    for c in (sender, receiver):
        try:
            send(c, final)
            c.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def serve(conn, secret_of, done_cb):
    reader = conn.makefile("rb")
    hello = json.loads(reader.readline())
    channel = hello.get("channel_id", "")
    if secret_of(channel) is None or secret_of(channel) != hello.get("secret_message"):
        send(conn, {"type": "handshake", "status": "rejected", "reason": "bad channel"})
        conn.close()
        return
    role = "sender" if "files" in hello else "receiver"
    send(conn, {"type": "handshake", "status": "accepted", "channel_id": channel})
    with lock:
        other = waiting.pop(channel, None)
        if other is None or other[0] == role:
            waiting[channel] = (role, conn, reader, hello)
            return
    if role == "sender":
        relay(channel, conn, reader, hello, other[1], done_cb)
    else:
        relay(channel, other[1], other[2], other[3], conn, done_cb)


def serve_relay(secret_of, done_cb=lambda channel, final: None):
    """Listens on a loopback port of its own (returned) and relays the
    channels secret_of knows, on background threads."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)

    def loop():
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=serve, args=(conn, secret_of, done_cb), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return srv.getsockname()[1]


if __name__ == "__main__":
    channels = dict(a.split("=", 1) for a in sys.argv[1:])
    print(serve_relay(channels.get), flush=True)
    threading.Event().wait()
