# The world's own control route, "/_world/": health, the seeded users,
# reset, the request log, the tokens handed out, faults switched on per
# test, frames pushed to a user's sockets and calls made as a seeded user.
import asyncio
import base64
import collections
import json

import broadcaster
import routes
from state import World
from wire import reply

FAULT_KINDS = ("status", "refuse_token", "slow", "late", "drop", "ws_drop", "stall")


def _init(world):
    world.faults = []
    world.fault_seq = 0
    world.requests = collections.deque(maxlen=5000)
    world.received = collections.deque(maxlen=5000)
    world.msg_reports = []


_orig_reset = World.reset


def _reset(self):
    _orig_reset(self)
    _init(self)


World.reset = _reset


def _record(self, req, status):
    self.requests.append({"method": req.method, "path": req.path, "query": req.query, "status": status,
                          "user": req.user["id"] if req.user else 0})


World.record = _record


def _ready_info(self, port, relay_port):
    base = self.base
    return {"pid": __import__("os").getpid(), "port": port, "url": base, "api": base, "monitoring": base,
            "java_api": base + "/adoptium", "modrinth": base + "/api/mods/modrinth/v2", "files": base + "/files",
            "mojang": {"piston_meta": base + "/mojang/piston-meta", "piston_data": base + "/mojang/piston-data",
                       "libraries": base + "/mojang/libraries", "resources": base + "/mojang/resources"}
            if self.public else {}, "loader_meta": base + "/prism-meta/v1/" if self.public else "",
            "microsoft": {"login": base + "/ms/login", "xbox_user": base + "/ms/xbox", "xsts": base + "/ms/xsts",
                          "minecraft": base + "/ms/minecraft", "graph": base + "/ms/graph"} if self.public else {},
            "public_hosts": sorted(__import__("api_mojang").HOSTS) if self.public else [],
            "curseforge": base, "upload": base, "youtube": base + "/youtube" if self.public else "",
            "rutube": base + "/rutube" if self.public else "",
            "relay_port": relay_port, "release_pubkey": self.release_pubkey(), "public": bool(self.public),
            "users": [{"id": u["id"], "username": u["login"], "email": u["email"], "password": u["password"]}
                      for u in self.users.values()]}


World.ready_info = _ready_info


def take_fault(world, req):
    """The first armed fault matching the request (its count used up), or None."""
    for f in world.faults:
        if f["method"] and f["method"] != req.method:
            continue
        if not req.path.startswith(f["path"]) or req.path.startswith("/_world/"):
            continue
        if f.get("user") and (not req.user or req.user["id"] != f["user"]):
            continue
        if f["times"]:
            f["times"] -= 1
            if f["times"] == 0:
                world.faults.remove(f)
        return f
    return None


async def apply_fault(world, f, proto, req):
    kind = f["kind"]
    if kind == "status":
        return reply(f.get("status", 503), f.get("body", {"status": False, "message": "devworld fault"}))
    if kind == "refuse_token":
        return reply(401, {"status": False, "message": "invalid token"})
    if kind == "slow":
        await asyncio.sleep(f.get("delay_ms", 2000) / 1000)
        return None
    if kind == "late":
        # The answer as the state was when the request came, sent after the
        # delay: a reply that later changes overtake.
        out = await routes.finish(routes.dispatch(world, req))
        await asyncio.sleep(f.get("delay_ms", 2000) / 1000)
        return out
    if kind == "stall":
        # The request is held for the delay and handled only if its client
        # is still there: one that gave up leaves nothing behind. "held" and
        # "abandoned" count on the fault what it did.
        f["held"] = f.get("held", 0) + 1
        loop = asyncio.get_running_loop()
        until = loop.time() + f.get("delay_ms", 2000) / 1000
        try:
            while loop.time() < until and not proto.transport.is_closing() and not f.get("cleared"):
                await asyncio.sleep(0.02)
        finally:
            f["held"] -= 1
        if proto.transport.is_closing():
            f["abandoned"] = f.get("abandoned", 0) + 1
            raise ConnectionResetError("devworld fault: the client left")
        return None
    if kind == "drop":
        proto.transport.abort()
        raise ConnectionResetError("devworld fault: dropped")
    return None


def drop_sockets(world, uid=0):
    n = 0
    for user, conns in list(world.sockets.items()):
        if uid and user != uid:
            continue
        for c in list(conns):
            c.transport.abort()
            n += 1
    return n


async def act(world, body):
    """An API call made as a seeded user (the other side of a two-user test)."""
    uid = int(body.get("as") or 0)
    if uid not in world.users:
        return reply(400, {"ok": False, "error": "unknown user"})
    payload = body.get("body")
    data = b"" if payload is None else json.dumps(payload).encode()
    tok = world.issue(uid)["launcher"]
    req = routes.Request(body.get("method", "GET"), body.get("path", "/"),
                         {"Authorization": "Bearer " + tok, "Content-Type": "application/json"}, data)
    req.user = world.users[uid]
    out = await routes.finish(routes.dispatch(world, req))
    status, _, raw = out
    try:
        parsed = json.loads(raw)
    except ValueError:
        parsed = base64.b64encode(raw).decode()
    return reply(200, {"status": int(status), "body": parsed})


async def messenger_state(world, req, what, b):
    """The messenger as the server holds it: a conversation's members, roles
    and read marks, the reports; and a group's invite code, as a member's
    client would have been given it. ?delivered_to=U&seq=N answers once
    user U's client marked seq N delivered (or after a minute as things are)."""
    if what == "reports":
        return reply(200, world.msg_reports)
    conv = world.conversations.get(int(what.split("/")[0]) if what.split("/")[0].isdigit() else 0)
    if not conv:
        return reply(404, {"ok": False, "error": "no such conversation"})
    if what.endswith("/invite") and req.method == "POST":
        conv["invite"] = b.get("code") or f"kx-{conv['id']}-{world.new_id()}"
        return reply(200, {"ok": True, "code": conv["invite"]})
    who, seq = req.int_arg("delivered_to"), req.int_arg("seq")
    if who and seq:
        loop = asyncio.get_running_loop()
        until = loop.time() + 60
        while loop.time() < until and conv["delivered"].get(who, 0) < seq:
            await asyncio.sleep(0.02)
    return reply(200, {"id": conv["id"], "kind": conv["kind"], "title": conv["title"], "owner": conv["owner"],
                       "members": conv["members"], "roles": {str(k): v for k, v in conv.get("roles", {}).items()},
                       "avatar_url": conv.get("avatar_url", ""), "read": {str(k): v for k, v in conv["read"].items()},
                       "delivered": {str(k): v for k, v in conv["delivered"].items()},
                       "last_seq": len(conv["messages"])})


async def handle(world, req):
    p, b = req.path, req.json()
    if p == "/_world/health":
        # ?wait_online=U: answers once user U has a live socket (or after a
        # minute); &kind=K counts only sockets whose client said
        # X-Client-Kind: K (a launcher's shared link, not its pack sync's).
        kind = req.arg("kind")

        def online(conns):
            return any(not kind or getattr(c, "client_kind", "") == kind for c in conns)

        if req.int_arg("wait_online"):
            loop = asyncio.get_running_loop()
            until = loop.time() + 60
            while loop.time() < until and not online(world.sockets.get(req.int_arg("wait_online"), ())):
                await asyncio.sleep(0.02)
        return reply(200, {"ok": True, "url": world.base,
                           "online": sorted(u for u, conns in world.sockets.items() if online(conns))})
    if p == "/_world/users":
        return reply(200, world.ready_info(0, 0)["users"])
    if p == "/_world/ready":
        return reply(200, world.ready_info(int(world.base.rsplit(":", 1)[1]), world.relay_port))
    if p == "/_world/attachments" and req.method == "POST":
        # A file as a seeded user's uploaded attachment (bytes in base64), for
        # media the page tests make themselves (a video clip).
        data = base64.b64decode(b.get("data_b64") or "")
        aid = world.new_id()
        mime = b.get("mime") or "application/octet-stream"
        world.attachments[aid] = {"id": aid, "kind": int(b.get("kind") or 3), "mime": mime,
                                  "file_name": b.get("file_name") or "file", "size": len(data), "bytes": data,
                                  "owner": int(b.get("as") or 0)}
        for k in ("width", "height", "duration_ms"):
            if b.get(k):
                world.attachments[aid][k] = int(b[k])
        return reply(200, world.attachment_card(aid))
    if p == "/_world/servers" and req.method == "POST":
        # A catalog server's fields changed as its owner would (a hostile
        # description for the page tests of outside markup).
        s = next((x for x in world.servers if x["id"] == int(b.get("id") or 0)), None)
        if not s:
            return reply(404, {"ok": False, "error": "no such server"})
        s.update({k: v for k, v in b.items() if k in ("description", "name")})
        return reply(200, {"ok": True})
    if p == "/_world/messages" and req.method == "POST":
        # More history in a conversation (for the long-list benchmarks): seeded
        # phrases by its members in turn, a minute apart after its last one,
        # without live frames.
        conv = world.conversations.get(int(b.get("conversation") or 0))
        if not conv:
            return reply(404, {"ok": False, "error": "no such conversation"})
        import state
        at = conv["messages"][-1]["created_at"] if conv["messages"] else world.now() - 86400
        for i in range(int(b.get("count") or 0)):
            sender = conv["members"][i % len(conv["members"])]
            world._message(conv, sender, state.PHRASES[i % len(state.PHRASES)], at + 60 * (i + 1),
                           cmid=f"more-{conv['id']}-{len(conv['messages']) + 1}")
        return reply(200, {"ok": True, "count": len(conv["messages"])})
    if p.startswith("/_world/messenger/"):
        return await messenger_state(world, req, p[len("/_world/messenger/"):], b)
    if p == "/_world/reset" and req.method == "POST":
        sockets = world.sockets
        world.reset()
        world.sockets = sockets
        return reply(200, {"ok": True})
    if p == "/_world/requests":
        since = req.int_arg("since")
        items = list(world.requests)[since:]
        if req.arg("path"):
            items = [r for r in items if r["path"].startswith(req.arg("path"))]
        return reply(200, items)
    if p == "/_world/secrets":
        # Every token the world handed out, for tests that look for them in
        # what a client wrote.
        return reply(200, sorted(world.tokens) + list(getattr(world, "ms_issued", ())))
    if p == "/_world/received":
        return reply(200, list(world.received))
    if p == "/_world/faults":
        if req.method == "DELETE":
            # What a stall holds goes on now.
            for f in world.faults:
                f["cleared"] = True
            world.faults.clear()
            return reply(200, {"ok": True})
        if req.method == "GET":
            # ?wait=held|abandoned&id=N: answers once fault N counts one
            # (a "stall" holding a request, or one its client left), or
            # after a minute as things are.
            what, fid = req.arg("wait"), req.int_arg("id")
            if what in ("held", "abandoned") and fid:
                loop = asyncio.get_running_loop()
                until = loop.time() + 60
                while loop.time() < until and not any(f["id"] == fid and f.get(what, 0) > 0 for f in world.faults):
                    await asyncio.sleep(0.02)
            return reply(200, world.faults)
        kind = b.get("kind", "")
        if kind not in FAULT_KINDS:
            return reply(400, {"ok": False, "error": f"kind must be one of {', '.join(FAULT_KINDS)}"})
        if kind == "ws_drop":
            return reply(200, {"ok": True, "dropped": drop_sockets(world, int(b.get("user") or 0))})
        world.fault_seq += 1
        world.faults.append({"id": world.fault_seq, "kind": kind, "method": b.get("method", ""),
                             "path": b.get("path", "/"), "times": int(b.get("times") or 0),
                             "user": int(b.get("user") or 0), "status": int(b.get("status") or 503),
                             "delay_ms": int(b.get("delay_ms") or 2000),
                             **({"body": b["body"]} if "body" in b else {})})
        return reply(200, {"ok": True, "id": world.fault_seq})
    if p == "/_world/push" and req.method == "POST":
        return reply(200, {"ok": True, "sent": world.push(int(b.get("user_id") or 0), b.get("frame") or {})})
    if p == "/_world/act" and req.method == "POST":
        return await act(world, b)
    if p == "/_world/broadcast":
        return reply(*await broadcaster.control(world, req.method, b))
    return reply(404, {"ok": False, "error": "no such control route"})


async def start_side_services(world, host):
    world.relay_port = 0
    starter = getattr(world, "start_relay", None)
    if starter:
        world.relay_port = await starter(host)
    return world.relay_port
