#!/usr/bin/env python3
"""The maker's API for two launchers on loopback, with no library between
the wire and this script (its WebSocket framing is its own):

  GET  /api/ws                      the pack-sync WebSocket; frames with a
                                    target_user_id go to that user's socket
                                    with from_user_id added
  GET  /api/profile, /api/friends   per bearer token
  POST /api/sessions/create|{id}/join|{id}/report
                                    transfer sessions; create tells the
                                    target "session_requested"
  POST /api/files/channel/create|join|cancel
                                    relay file channels; create tells the
                                    receiver "channel_created"
  POST /test/friends {"friends": bool}
  GET  /test/log                    what happened, as JSON

and the relay file channel of file_channel_fake on a port of its own. Users come from argv as token=user_id.
Prints the API's port first.
"""
import base64
import hashlib
import json
import os
import secrets
import socketserver
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import file_channel_fake  # noqa: E402

users = {}  # token -> user id
for a in sys.argv[1:]:
    t, u = a.split("=", 1)
    users[t] = int(u)

lock = threading.Lock()
sockets = {}  # user id -> [Socket]: every connection of the user gets every frame
friends = {"on": True}
sessions = {}
channels = {}  # channel id -> dict
log = []


def note(kind, **kw):
    with lock:
        log.append(dict(kind=kind, **kw))


# ------------------------------------------------------------ WebSocket


class Socket:
    def __init__(self, rfile, wfile):
        self.rfile, self.wfile = rfile, wfile
        self.wlock = threading.Lock()

    def send(self, text, opcode=1):
        data = text.encode() if isinstance(text, str) else text
        head = bytes([0x80 | opcode])
        n = len(data)
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        with self.wlock:
            self.wfile.write(head + data)
            self.wfile.flush()

    def frames(self):
        while True:
            h = self.rfile.read(2)
            if len(h) < 2:
                return
            op, n = h[0] & 0x0F, h[1] & 0x7F
            if n == 126:
                n = struct.unpack(">H", self.rfile.read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self.rfile.read(8))[0]
            mask = self.rfile.read(4) if h[1] & 0x80 else b"\0\0\0\0"
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(n)))
            if op == 8:
                return
            if op == 9:
                self.send(data, 10)
            elif op == 1:
                yield data.decode()


def push(user, frame):
    with lock:
        targets = list(sockets.get(user, []))
    if not targets:
        note("push_dropped", user=user, type=frame.get("type"))
    for s in targets:
        try:
            s.send(json.dumps(frame))
        except OSError:
            pass


# ------------------------------------------------------------ relay


def channel_secret(cid):
    with lock:
        ch = channels.get(cid)
    return ch["secret"] if ch else None


relay_port = file_channel_fake.serve_relay(channel_secret,
                                           lambda cid, final: note("relay_done", channel=cid, final=final))

# ------------------------------------------------------------ HTTP


class Handler(socketserver.StreamRequestHandler):
    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.wfile.write(b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n" % (status, len(data)) + data)

    def handle(self):
        line = self.rfile.readline().decode()
        if not line:
            return
        method, target, _ = line.split(" ", 2)
        headers = {}
        while True:
            h = self.rfile.readline().decode().strip()
            if not h:
                break
            k, v = h.split(":", 1)
            headers[k.strip().lower()] = v.strip()
        body = self.rfile.read(int(headers.get("content-length", "0") or 0))
        path = target.split("?", 1)[0]
        token = headers.get("authorization", "")[len("Bearer "):]
        me = users.get(token, 0)
        if path == "/api/ws":
            return self.websocket(headers, me)
        req = json.loads(body) if body else {}
        note("http", method=method, path=path, user=me)
        if path.startswith("/test/"):
            return self.control(path, req)
        if me == 0:
            return self.reply(401, {"status": False, "message": "invalid token"})
        if path == "/api/profile":
            return self.reply(200, {"status": True, "user": {"login": "u%d" % me, "public_id": me,
                                                             "unofficial": {"id": me, "user_id": me,
                                                                            "uuid": "", "username": "u%d" % me}}})
        if path == "/api/friends":
            others = [u for u in users.values() if u != me] if friends["on"] else []
            return self.reply(200, {"status": True, "friends": [{"user_id": u, "login": "u%d" % u} for u in others]})
        if path == "/api/sessions/create":
            return self.create_session(me, req)
        if path.startswith("/api/sessions/"):
            sid, op = path[len("/api/sessions/"):].rsplit("/", 1)
            with lock:
                s = sessions.get(sid)
            if s is None:
                return self.reply(404, {"status": False})
            if op == "join":
                note("session_join", session=sid, user=me)
                return self.reply(200, {"status": True, "session": s["session"], "connect": s["connect"]})
            note("session_report", session=sid, user=me, status=req.get("status"),
                 transport=req.get("transport"), reason=req.get("reason", ""))
            return self.reply(200, {"status": True, "session": s["session"]})
        if path == "/api/files/channel/create":
            return self.create_channel(me, req)
        if path == "/api/files/channel/join":
            with lock:
                ch = channels.get(req.get("channel_id"))
            if ch is None:
                return self.reply(404, {"status": False})
            note("channel_join", channel=ch["grant"]["channel_id"], user=me)
            return self.reply(200, dict(ch["grant"], files=ch["files"]))
        if path == "/api/files/channel/cancel":
            note("channel_cancel", channel=req.get("channel_id"), user=me)
            return self.reply(200, {"status": True})
        self.reply(404, {"status": False})

    def control(self, path, req):
        if path == "/test/friends":
            friends["on"] = bool(req.get("friends"))
            return self.reply(200, {"status": True})
        with lock:
            return self.reply(200, list(log))

    def create_session(self, me, req):
        sid = "sess-" + secrets.token_hex(4)
        target = req["target_user_id"]
        session = {"session_id": sid, "kind": req.get("kind"), "status": "pending", "host_user_id": me,
                   "peer_user_id": target, "preferred_order": req.get("preferred_order", []),
                   "files": req.get("files"), "host_peer_id": "host_%d" % me, "peer_peer_id": "peer_%d" % target}
        if req.get("direct"):
            session["direct"] = req["direct"]
        connect = {"session_id": sid, "kind": "files", "preferred_order": req.get("preferred_order", [])}
        if req.get("direct"):
            connect["direct"] = req["direct"]
        with lock:
            sessions[sid] = {"session": session, "connect": connect}
        note("session_create", session=sid, user=me, direct=req.get("direct"))
        push(target, {"type": "session_requested", "data": {"from_user_id": me, "session": session}})
        return self.reply(200, {"status": True, "session": session, "connect": connect})

    def create_channel(self, me, req):
        cid = "ch-" + secrets.token_hex(4)
        grant = {"channel_id": cid, "relay_id": "relay-1", "ip": "127.0.0.1", "port": relay_port,
                 "speed_limit": 0, "expires_at": int(time.time()) + 300, "secret_message": secrets.token_hex(8)}
        with lock:
            channels[cid] = {"grant": grant, "secret": grant["secret_message"], "files": req.get("files", [])}
        note("channel_create", channel=cid, user=me, receiver=req.get("receiver_user_id"))
        push(req["receiver_user_id"], {"type": "channel_created", "event": {
            "type": "channel_created", "channel_id": cid, "relay_id": "relay-1", "sender_user_id": me,
            "receiver_user_id": req["receiver_user_id"], "build_uuid": req.get("build_uuid", ""),
            "build_fingerprint": req.get("build_fingerprint", ""), "status": "created",
            "files": req.get("files", []), "expires_at": grant["expires_at"]}})
        return self.reply(200, grant)

    def websocket(self, headers, me):
        if me == 0:
            return self.reply(401, {"status": False, "message": "invalid token"})
        accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] +
                                                "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        self.wfile.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        self.wfile.flush()
        ws = Socket(self.rfile, self.wfile)
        with lock:
            sockets.setdefault(me, []).append(ws)
        note("ws_open", user=me)
        try:
            for text in ws.frames():
                frame = json.loads(text)
                target = frame.get("target_user_id", 0)
                note("ws_frame", user=me, type=frame.get("type"), target=target)
                if target:
                    out = {k: v for k, v in frame.items() if k != "target_user_id"}
                    out["from_user_id"] = me
                    push(target, out)
        except (OSError, ValueError):
            pass
        with lock:
            sockets[me].remove(ws)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


srv = Server(("127.0.0.1", 0), Handler)
print(srv.server_address[1], flush=True)
srv.serve_forever()
