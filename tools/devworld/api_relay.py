# The relay: a host session asked for through "/api/relay/create" gets a
# relay of its own, the reference yamux peer in its relay mode (the one the
# relay tests meet), which takes the host's link on one port and joiners on
# another; "/api/relay/join" hands a joiner that second port.
import asyncio
import ctypes
import os
import signal

from routes import route
from wire import reply

PEER = os.environ.get("DEVWORLD_YAMUX_PEER") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", os.environ.get("BUILD", "build"), "yamux_peer"))


def _die_with_world():
    # A world killed outright (a test's teardown) takes its relays along.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


async def start_relay():
    """(process, host port, join port) of a new relay, or None when the peer is not built."""
    if not os.access(PEER, os.X_OK):
        return None
    proc = await asyncio.create_subprocess_exec(PEER, "relay", "OK", stdout=asyncio.subprocess.PIPE,
                                                stderr=asyncio.subprocess.DEVNULL, preexec_fn=_die_with_world)
    ports = {}
    while len(ports) < 2:
        line = (await asyncio.wait_for(proc.stdout.readline(), 20)).decode().strip()
        if not line:
            proc.kill()
            return None
        kind, _, addr = line.partition(" ")
        if kind in ("addr", "join"):
            ports[kind] = int(addr.rsplit(":", 1)[1])

    async def drain():
        # Its later lines (hello, joined, host gone) are read so it never blocks on a full pipe.
        while await proc.stdout.readline():
            pass
    asyncio.ensure_future(drain())
    return proc, ports["addr"], ports["join"]


@route("POST", r"/api/relay/create", auth=True)
async def relay_create(world, req):
    got = await start_relay()
    if not got:
        return reply(503, {"status": False, "message": "the development world has no relay (build yamux_peer)"})
    proc, host_port, join_port = got
    b = req.json()
    sid = f"relay-sess-{world.new_id()}"
    world.relays[sid] = {"proc": proc, "host": req.user["id"], "join_port": join_port, "secret": f"sec-{sid}",
                         "world_name": b.get("world_name", ""), "local_port": b.get("local_port", 0)}
    return {"relay_id": "devworld-relay", "session_id": sid, "ip": "127.0.0.1", "port": host_port,
            "secret_message": world.relays[sid]["secret"], "network_limit": 100}


@route("POST", r"/api/relay/join", auth=True)
def relay_join(world, req):
    r = world.relays.get(req.json().get("session_id", ""))
    if not r:
        return reply(404, {"status": False, "message": "session not found"})
    return {"session_id": req.json()["session_id"], "ip": "127.0.0.1", "port": r["join_port"],
            "secret_message": r["secret"], "server_name": r["world_name"], "local_port": r["local_port"],
            "network_limit": 100}


def stop_relays(world):
    for r in getattr(world, "relays", {}).values():
        if r["proc"].returncode is None:
            r["proc"].kill()


# A shared world listed for everyone: the host turns the listing on for its
# running relay session; the list names each host's latest live session.
@route("POST", r"/api/share-world/update", auth=True)
def share_world_update(world, req):
    b, me = req.json(), req.user["id"]
    share = {"enabled": bool(b.get("enabled")), "name": b.get("name", ""), "description": b.get("description", "")}
    world.shares[me] = dict(share, can_connect=b.get("can_connect", ""), updated_at=world.now())
    play_in = dict(world.playin.get(me) or {}, share=share)
    if b.get("can_connect"):
        play_in["can_connect"] = b["can_connect"]
    return {"status": True, "play_in": play_in}


def live_session(world, host):
    live = [sid for sid, r in world.relays.items() if r["host"] == host and r["proc"].returncode is None]
    return live[-1] if live else ""


@route("GET", r"/api/share-worlds", auth=True)
def share_worlds(world, req):
    out = []
    for uid, s in world.shares.items():
        sid = live_session(world, uid)
        if not s["enabled"] or not sid:
            continue
        p = world.playin.get(uid) or {}
        card = world.card(uid)
        w = {"creator": {k: card[k] for k in ("user_id", "login", "avatar", "public_id")}, "relay_id": "devworld-relay",
             "session_id": sid, "connect": {"relay_id": "devworld-relay", "max_peers": 8, "current_peers": 0},
             "server_name": p.get("server_name") or world.relays[sid]["world_name"], "share_name": s["name"],
             "description": s["description"], "version": p.get("version", ""), "online_mod": p.get("online_mod", "online"),
             "can_connect": s["can_connect"] or p.get("can_connect", ""), "updated_at": s["updated_at"]}
        if p.get("modpack"):
            w["modpack"] = p["modpack"]
        out.append(w)
    limit = req.int_arg("limit", 0)
    return {"status": True, "worlds": out[:limit] if limit > 0 else out}
