# The maker's API, content half: the modpack catalog with reviews,
# screenshots and uploads, the server catalog, hosting, ads, payments,
# support, the self-update with a signed test release, and the world's file
# server (deterministic blobs and a queue of download tasks).
import hashlib
import mimetypes
import json
import re
import struct
import subprocess
import uuid
import zlib

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from routes import multipart, route
from state import World, blob, png
from wire import reply


def ok(**kw):
    return {"status": True, **kw}


# ---------------------------------------------------------------- modpacks

def page_of(items, req, per_default=20):
    page = max(1, req.int_arg("page", 1) or 1)
    per = max(1, min(req.int_arg("perPage", 0) or req.int_arg("per_page", per_default) or per_default, 100))
    total = len(items)
    return ok(items=items[(page - 1) * per: page * per], page=page, per_page=per, total=total,
              total_pages=(total + per - 1) // per)


@route("GET", r"/modpacks")
def packs_list(world, req):
    items = world.packs
    # The launcher's client names the filters in snake_case; camelCase is kept for other callers.
    arg = lambda camel, snake: req.arg(snake) or req.arg(camel)  # noqa: E731
    q = req.arg("search").lower()
    if q:
        items = [p for p in items if q in p["name"].lower() or q in p["short_description"].lower()]
    if arg("minecraftVersion", "minecraft_version"):
        items = [p for p in items if p["minecraft_version"] == arg("minecraftVersion", "minecraft_version")]
    if arg("categoryId", "category_id"):
        items = [p for p in items if any(c["id"] == arg("categoryId", "category_id") for c in p["categories"])]
    if arg("authorId", "author_id"):
        items = [p for p in items if p["author_id"] == arg("authorId", "author_id")]
    key = {"downloads": "download_count", "rating": "rating", "updated": "updated_at"}.get(arg("sortBy", "sort_by"))
    if key:
        items = sorted(items, key=lambda p: p[key], reverse=req.arg("order", "desc") != "asc")
    return page_of(items, req)


@route("GET", r"/modpacks/categories")
def packs_categories(world, req):
    return ok(categories=world.categories)


def pack_by(world, pid):
    return next((p for p in world.packs if pid in (p["uuid"], p["id"])), None)


@route("GET", r"/modpacks/([^/]+)")
def pack_detail(world, req, pid):
    p = pack_by(world, pid)
    return p and ok(item=p, modpack=p)


@route("GET", r"/api/modpacks/me", auth=True)
def packs_mine(world, req):
    mine = [dict(p, can_edit=True) for p in world.packs if p["author_id"] == str(req.user["id"])]
    return ok(items=mine, total=len(mine), page=1, per_page=len(mine) or 20, total_pages=1)


@route("GET", r"/api/modpacks/([^/]+)/reviews", auth=True)
@route("GET", r"/modpacks/([^/]+)/reviews")
def pack_reviews(world, req, pid):
    p = pack_by(world, pid)
    if not p:
        return None
    items = world.reviews.get(p["uuid"], [])
    return ok(items=items, reviews=items, total=len(items), page=1, per_page=20, total_pages=1,
              rating=p["rating"], rating_count=p["rating_count"])


@route("POST", r"/api/modpacks/([^/]+)/reviews", auth=True)
def pack_review_upsert(world, req, pid):
    p = pack_by(world, pid)
    if not p:
        return None
    b = req.json()
    items = [r for r in world.reviews.setdefault(p["uuid"], []) if r["user_id"] != req.user["id"]]
    items.append({"id": f"r-{world.new_id()}", "user_id": req.user["id"], "public_id": str(req.user["public_id"]),
                  "login": req.user["login"],
                  "modpack_uuid": p["uuid"], "avatar": req.user["avatar"], "rating": int(b.get("rating") or 5),
                  "comment": b.get("comment", ""), "like_count": 0,
                  "created_at": "2025-12-19T12:00:00Z"})
    world.reviews[p["uuid"]] = items
    return ok(message="ok")


@route("POST", r"/api/modpacks/([^/]+)/reports", auth=True)
def pack_report(world, req, pid):
    p = pack_by(world, pid)
    if not p:
        return None
    b = req.json()
    world.reports = getattr(world, "reports", [])
    world.reports.append({"modpack_uuid": p["uuid"], "user_id": req.user["id"], "reason": b.get("reason", ""),
                          "details": b.get("details", "")})
    return ok(message="report received")


@route("GET", r"/api/modpacks/([^/]+)/screenshots")
@route("GET", r"/modpacks/([^/]+)/screenshots")
def pack_screens(world, req, pid):
    p = pack_by(world, pid)
    return p and ok(items=p["screenshots"], screenshots=p["screenshots"])


@route("POST", r"/api/modpacks/([^/]+)/screenshots", auth=True)
@route("POST", r"/modpacks/([^/]+)/screenshots", auth=True)
def pack_screen_upload(world, req, pid):
    p = pack_by(world, pid)
    if not p:
        return None
    sid = world.new_id()
    # The uploaded image itself is kept and served (by its SHA-256, as the
    # published files are), so the pack's page shows what was sent.
    fname, _ctype, data = multipart(req).get("file", ("", "", b""))
    if not data:
        return ok(status=False, message="screenshot file is empty")
    sha = hashlib.sha256(data).hexdigest()
    _store(world)[sha] = data
    name = re.sub(r"[^A-Za-z0-9._-]", "_", fname or "shot.png")
    shot = {"id": sid, "url": f"{world.base}/modpacks/files/{sha}/{name}", "position": len(p["screenshots"]),
            "media_type": "image"}
    p["screenshots"].append(shot)
    return ok(item=shot, screenshot=shot, **shot)


@route("POST", r"/api/modpacks/([^/]+)/downloads", auth=True)
def pack_download(world, req, pid):
    p = pack_by(world, pid)
    if not p:
        return None
    p["download_count"] += 1
    return ok(download_count=p["download_count"])


@route("GET", r"/modpacks/upload-endpoints")
def upload_endpoints(world, req):
    return ok(endpoints=[{"url": world.base, "region": "local", "name": "devworld"}])


# A publish session: init takes the pack's record (multipart "meta") and
# names the files the store lacks; each arrives in numbered chunks and is
# kept once its "complete" finds the joined bytes matching the record's
# SHA-256; finalize puts the build into the catalog. The store is
# world.files (sha256 -> bytes), served where published installs fetch.

PACK_KEY = b"Kv7!pack#Q"


def read_pack_record(data):
    """The JSON of a "KXPK" pack record (meta.vekta): header, optional
    SHA-256 keystream scrambling, a Zstandard frame (read by the zstd tool)."""
    if len(data) < 17 or data[:4] != b"KXPK":
        raise ValueError("not a KXPK container")
    flags, size = data[6], struct.unpack_from("<I", data, 8)[0]
    crc, n = struct.unpack_from("<I", data, 12)[0], data[16]
    nonce, payload = data[17:17 + n], bytearray(data[17 + n:])
    if flags & 1:
        for j in range(0, len(payload), 32):
            block = hashlib.sha256(PACK_KEY + nonce + struct.pack("<I", j // 32)).digest()
            for k in range(min(32, len(payload) - j)):
                payload[j + k] ^= block[k]
    text = subprocess.run(["zstd", "-d", "-c", "-q"], input=bytes(payload), capture_output=True, check=True).stdout
    if len(text) != size or zlib.crc32(text) != crc:
        raise ValueError("KXPK length or CRC mismatch")
    return json.loads(text.decode("utf-8"))


def _store(world):
    if not hasattr(world, "files"):
        world.files, world.metas = {}, {}
    return world.files


def _json_list(text):
    try:
        v = json.loads(text) if text else []
    except ValueError:
        return []
    return v if isinstance(v, list) else []


def _session(world, req, sid):
    s = world.sessions.get(sid)
    return s if s and s.get("user") == req.user["id"] and "files" in s else None


@route("POST", r"/modpacks/publish/init", auth=True)
def publish_init(world, req):
    parts = multipart(req)
    field = lambda k: (parts.get(k) or (None, "", b""))[2].decode("utf-8", "replace").strip()  # noqa: E731
    meta = (parts.get("meta") or (None, "", b""))[2]
    try:
        rec = read_pack_record(meta)
    except (ValueError, subprocess.CalledProcessError):
        return reply(400, {"status": False, "error": "meta.vekta is not a pack record"})
    store = _store(world)
    pid = field("modpack_uuid") or rec.get("pack_id") or str(uuid.uuid4())
    sid, build = f"pub-{world.new_id()}", world.new_id()
    files = {}
    for f in rec.get("files") or []:
        if not f.get("sha256") or f["sha256"] in store:
            continue
        fid = world.new_id()
        files[str(fid)] = {"build_file_id": fid, "upload_token": f"tok-{fid}", "path": f.get("path", ""),
                           "sha256": f["sha256"], "size": f.get("size", 0), "upload_status": "waiting", "chunks": {}}
    world.sessions[sid] = {"user": req.user["id"], "uuid": pid, "build": build, "meta": meta, "rec": rec,
                           "files": files, "categories": field("category_ids"), "keywords": field("keywords")}
    missing = [{k: v for k, v in f.items() if k != "chunks"} for f in files.values()]
    return ok(session_id=sid, modpack_uuid=pid, build_id=build, build_status="uploading", missing_files=missing,
              upload_url=world.base, chunk_size=8 << 20)


@route("POST", r"/modpacks/publish/upload/chunk", auth=True)
def publish_chunk(world, req):
    parts = multipart(req)
    field = lambda k: (parts.get(k) or (None, "", b""))[2].decode("utf-8", "replace").strip()  # noqa: E731
    s = _session(world, req, field("session_id"))
    f = s and s["files"].get(field("build_file_id"))
    if not f or f["upload_token"] != field("upload_token"):
        return reply(404, {"status": False, "error": "unknown upload"})
    f["chunks"][int(field("part_number") or 0)] = (parts.get("chunk") or (None, "", b""))[2]
    f["upload_status"] = "partial"
    return ok(received=len(f["chunks"]))


@route("POST", r"/modpacks/publish/upload/complete", auth=True)
def publish_complete(world, req):
    b = req.json()
    s = _session(world, req, str(b.get("session_id", "")))
    f = s and s["files"].get(str(b.get("build_file_id", "")))
    if not f or f["upload_token"] != b.get("upload_token"):
        return reply(404, {"status": False, "error": "unknown upload"})
    total = int(b.get("total_parts") or 0)
    if sorted(f["chunks"]) != list(range(1, total + 1)):
        return reply(409, {"status": False, "error": f"parts missing: have {sorted(f['chunks'])} of {total}"})
    data = b"".join(f["chunks"][n] for n in range(1, total + 1))
    if hashlib.sha256(data).hexdigest() != f["sha256"]:
        f["chunks"], f["upload_status"] = {}, "waiting"
        return reply(422, {"status": False, "error": "sha256 mismatch"})
    _store(world)[f["sha256"]] = data
    f["upload_status"] = "uploaded"
    return ok(message="stored")


@route("POST", r"/modpacks/publish/finalize", auth=True)
def publish_finalize(world, req):
    b = req.json()
    s = _session(world, req, str(b.get("session_id", "")))
    if not s:
        return reply(404, {"status": False, "error": "unknown session"})
    waiting = [f["path"] for f in s["files"].values() if f["upload_status"] != "uploaded"]
    if waiting:
        return reply(409, {"status": False, "error": "files not uploaded: " + ", ".join(waiting)})
    rec, pid, u = s["rec"], s["uuid"], req.user
    _store(world)
    world.metas[pid] = s["meta"]
    loader = rec.get("modloader") or {}
    pack = pack_by(world, pid)
    if not pack:
        pack = {"id": str(len(world.packs) + 1), "uuid": pid, "modpack_uuid": pid, "screenshots": [],
                "rating": 0, "rating_sum": 0, "rating_count": 0, "download_count": 0, "categories": [],
                "created_at": "2025-12-19T12:00:00Z", "keywords": []}
        world.packs.append(pack)
        world.reviews[pid] = []
    pack.update({"name": rec.get("name") or "Без названия", "short_description": rec.get("short_description", ""),
                 "description": rec.get("description", ""), "icon_url": f"{world.base}/files/icon/{pid}.png",
                 "status": "published", "author_id": str(u["id"]), "author": u["login"], "author_name": u["login"],
                 "minecraft_version": rec.get("minecraft_version", ""), "modloader": loader.get("type", ""),
                 "modloader_version": loader.get("version", ""),
                 "modloader_info": {"type": loader.get("type", ""), "version": loader.get("version", "")},
                 "pack_version": rec.get("pack_version", ""), "version_label": rec.get("pack_version", ""),
                 "pack_fingerprint": rec.get("pack_fingerprint", ""), "updated_at": "2025-12-19T12:00:00Z",
                 "published_at": "2025-12-19T12:00:00Z", "meta_url": f"{world.base}/api/modpacks/{pid}/meta.vekta",
                 "recommended_ram": rec.get("recommended_ram", 0),
                 "pack_size": sum(int(f.get("size") or 0) for f in rec.get("files") or [])})
    # Categories and keywords come with the init as JSON lists; a session
    # without them keeps what the entry had.
    chosen = _json_list(s["categories"])
    if chosen:
        pack["categories"] = [c for c in world.categories if str(c["id"]) in {str(x) for x in chosen}]
    words = _json_list(s["keywords"])
    if words:
        pack["keywords"] = [str(w) for w in words]
    pack["versions"] = [{"build_id": s["build"], "version_label": pack["version_label"],
                         "minecraft_version": pack["minecraft_version"], "modloader_type": pack["modloader"],
                         "modloader_version": pack["modloader_version"], "current": True,
                         "fingerprint_hash": rec.get("pack_fingerprint", ""),
                         "mod_count": len(rec.get("files") or []),
                         "meta_url": pack["meta_url"]}]
    return ok(modpack_uuid=pid, build_id=s["build"], build_status="ready", modpack_status="published",
              message="published")


def write_pack_record(rec):
    """rec as a "KXPK" pack record (unscrambled, which every reader takes)."""
    text = json.dumps(rec, ensure_ascii=False, separators=(",", ":")).encode()
    frame = subprocess.run(["zstd", "-q", "-c", "-5"], input=text, capture_output=True, check=True).stdout
    nonce = hashlib.sha256(text).digest()[:8]
    return (b"KXPK" + struct.pack("<HBBII", 1, 0, 5, len(text), zlib.crc32(text) & 0xFFFFFFFF) +
            bytes([len(nonce)]) + nonce + frame)


def _seeded_meta(world, pack):
    """The record of a seeded catalog pack: two small mods, their bytes in the world's store."""
    store = _store(world)
    files = []
    for k, mod in enumerate(("devworld-tweaks", "devworld-maps")):
        name = f"{mod}-{pack['pack_version']}.jar"
        data = blob(f"pack/{pack['uuid']}/{name}", 8192 + 1024 * k)
        sha = hashlib.sha256(data).hexdigest()
        store[sha] = data
        files.append({"type": "mod", "icon_url": "", "local_icon": "", "name": mod, "description": "",
                      "version": pack["pack_version"], "path": f"mods/{name}", "sha256": sha, "size": len(data),
                      "source": "", "url": "", "required": True})
    rec = {"name": pack["name"], "short_description": pack["short_description"], "description": pack["description"],
           "icon": "", "author": pack["author"], "published": True, "instead_vanilla": False,
           "minecraft_version": pack["minecraft_version"], "pack_id": pack["uuid"],
           "pack_version": pack["pack_version"], "pack_fingerprint": "", "manifest_version": 2,
           "recommended_ram": pack["recommended_ram"],
           "modloader": {"type": pack["modloader"], "version": pack["modloader_version"]}, "files": files,
           "multiplayer": {"name": "", "description": "", "url": "", "kestrova_url": "", "auto_join": False,
                           "online_mod": "", "autho_dob": False, "servers": None}}
    return write_pack_record(rec)


@route("GET", r"/api/modpacks/([^/]+)/meta\.vekta")
def published_meta(world, req, pid):
    _store(world)
    metas = world.metas
    if pid not in metas and (pack := pack_by(world, pid)) is not None:
        # A seeded pack's record is made on its first ask, as the catalog would have kept it.
        metas[pid] = _seeded_meta(world, pack)
    meta = metas.get(pid)
    return meta and reply(200, meta, "application/octet-stream")


@route("GET", r"/modpacks/files/([0-9a-f]{64})/([^/]+)")
def published_file(world, req, sha, name):
    data = _store(world).get(sha)
    image = re.search(r"\.(png|jpe?g|webp)$", name, re.I)
    ctype = image and mimetypes.guess_type(name)[0] or "application/octet-stream"
    return data is not None and reply(200, data, ctype) or None


# ---------------------------------------------------------------- server catalog

def catalog_card(s):
    return {"id": s["id"], "head_name": s["name"], "head_description": s["description"],
            "icon_src": s["icon_url"], "online_mode": s["id"] % 2 == 1, "address": s["ip"],
            "players_online": s["online"], "max_players": s["max_online"], "stars_count": s["votes"],
            "minecraft_types": {"name": s["mode"]}, "version": {"version": s["version"]},
            "motd": f"§a{s['name']}§r — заходи!", "modpack": None}


def catalog_page(world, servers, page, req):
    per = max(1, min(req.int_arg("limit", 20) or 20, 100))
    pages = max(1, (len(servers) + per - 1) // per)
    page = max(1, page)
    return {"pagination": {"currentPage": page, "hasNext": page < pages, "hasPrev": page > 1, "totalPages": pages},
            "servers": [catalog_card(s) for s in servers[(page - 1) * per: page * per]], "total": len(servers)}


def catalog_search(servers, req):
    q = (req.arg("search") or req.arg("parametr")).lower()
    return [s for s in servers if not q or q in s["name"].lower() or q in s["ip"]]


@route("GET", r"/api/v1/page/(\d+)")
def catalog_servers(world, req, page):
    return catalog_page(world, catalog_search(world.servers, req), int(page), req)


@route("GET", r"/api/v1/category/(\d+)/version/([^/]*)/page/(\d+)/?")
def catalog_category(world, req, cat, version, page):
    servers = [s for s in world.servers if int(cat) in (0, s["category"]) and version in ("", "all", s["version"])]
    return catalog_page(world, catalog_search(servers, req), int(page), req)


CATEGORIES = [(1, "Выживание", "survival"), (2, "Мини-игры", "minigames"), (3, "Анархия", "anarchy")]


@route("GET", r"/api/v1/categories")
def catalog_categories(world, req):
    return {"categories": [{"id": cid, "name": name, "key_code": key, "translate": name, "subtypes": [
        {"id": cid * 10, "name": name, "key_code": key, "translate": name,
         "servers": [catalog_card(s) for s in world.servers if s["category"] == cid]}]}
        for cid, name, key in CATEGORIES]}


@route("GET", r"/api/v1/server/subtypes")
def catalog_subtypes(world, req):
    return {"subtypes": [{"id": cid * 10, "name": name, "category_id": cid,
                          "category": {"id": cid, "name": name, "key_code": key}} for cid, name, key in CATEGORIES]}


@route("GET", r"/api/v1/versions")
def catalog_versions(world, req):
    return {"Versions": [{"id": i + 1, "type_id": 1, "version": v}
                         for i, v in enumerate(sorted({s["version"] for s in world.servers}))]}


def server_detail(world, req, sid):
    s = next((s for s in world.servers if s["id"] == int(sid)), None)
    if not s:
        return reply(404, {"ok": False, "code": 404, "error": "server not found"})
    mine = req.user is not None and s.get("owner") == req.user["id"]
    detail = dict(catalog_card(s), full_description=f"## {s['name']}\n\n{s['description']}",
                  ip=s["ip"], site_server="https://devworld.test", social={"discord": "", "telegram_channel": ""},
                  banner_src=f"{world.base}/files/shot/server-{s['id']}-banner.png",
                  screenshots=[f"{world.base}/files/shot/server-{s['id']}-{k}.png" for k in range(3)])
    return {"ok": True, "code": 200, "status": 200, "server": detail, "can_edit": mine}


@route("GET", r"/api/v1/server/(\d+)")
def catalog_server_public(world, req, sid):
    return server_detail(world, req, sid)


@route("GET", r"/launcher/api/v1/server/(\d+)", auth=True)
def catalog_server_own(world, req, sid):
    return server_detail(world, req, sid)


@route("GET", r"/api/v1/server/(\d+)/online-history/?")
def catalog_history(world, req, sid):
    s = next((s for s in world.servers if s["id"] == int(sid)), None)
    # A bare list: the launcher reads it straight into its list of pings.
    return s and [{"id": i + 1, "server_id": s["id"], "status": True, "online": h["online"], "created_at": h["t"]}
                  for i, h in enumerate(s["history"])]


@route("GET", r"/launcher/api/v1/myservers", auth=True)
def catalog_mine(world, req):
    mine = [catalog_card(s) for s in world.servers if s.get("owner") == req.user["id"]]
    return {"ok": True, "code": 200, "Servers": mine, "message": "", "error": ""}


@route("POST", r"/api/v1/server/add/vote")
def catalog_vote(world, req):
    s = next((s for s in world.servers if s["id"] == int(req.json().get("server_id") or 0)), None)
    if not s:
        return reply(404, {"ok": False, "code": 404, "error": "server not found"})
    s["votes"] += 1
    return {"ok": True, "code": 200, "message": "Голос учтён"}


@route("GET", r"/launcher/api/v1/review/(\d+)", auth=True)
def catalog_reviews(world, req, sid):
    s = next((s for s in world.servers if s["id"] == int(sid)), None)
    return s and {"ok": True, "reviews": [
        dict({k: v for k, v in r.items() if k != "fans"}, likes=len(r.get("fans", [])),
             liked=req.user["id"] in r.get("fans", [])) for r in s["reviews"]]}


@route("POST", r"/launcher/api/v1/review/?", auth=True)
def catalog_review_add(world, req):
    b = req.json()
    s = next((s for s in world.servers if s["id"] == int(b.get("server_id") or 0)), None)
    if not s:
        return reply(404, {"ok": False, "error": "server not found"})
    s["reviews"].append({"id": world.new_id(), "user_id": req.user["id"], "login": req.user["login"],
                         "rating": b.get("rating", 5), "text": b.get("text", ""), "created_at": world.now()})
    return {"ok": True}


def review_of(world, rid):
    return next((r for s in world.servers for r in s["reviews"] if r["id"] == rid), None)


@route("POST", r"/launcher/api/v1/review/(\d+)/like", auth=True)
@route("DELETE", r"/launcher/api/v1/review/(\d+)/like", auth=True)
def catalog_review_like(world, req, rid):
    r = review_of(world, int(rid))
    if not r:
        return reply(404, {"ok": False, "error": "review not found"})
    fans = set(r.get("fans", []))
    (fans.add if req.method == "POST" else fans.discard)(req.user["id"])
    r["fans"] = sorted(fans)
    r["likes"] = len(fans)
    return {"ok": True, "likes": r["likes"]}


@route("POST", r"/launcher/api/v1/server/update/code", auth=True)
def catalog_owner_code(world, req):
    s = next((s for s in world.servers if s["id"] == int(req.json().get("id") or 0)), None)
    if not s:
        return reply(404, {"ok": False, "error": "server not found"})
    s["confirm_code"] = f"kx-{s['id']}-{world.new_id()}"
    return {"ok": True, "status": 200, "message": "", "confirm_code": s["confirm_code"], "time_remaining": 600}


@route("POST", r"/launcher/api/v1/server/update/owner", auth=True)
def catalog_owner_confirm(world, req):
    s = next((s for s in world.servers if s["id"] == int(req.json().get("id") or 0)), None)
    if not s:
        return reply(404, {"ok": False, "error": "server not found"})
    # The world's servers keep their MOTD: a code is never found in it.
    return {"ok": False, "code": 400, "status": "", "server_id": s["id"], "user_id": req.user["id"],
            "message": "", "error": "error code"}


@route("POST", r"/launcher/api/v1/server/(\d+)/favorite", auth=True)
def catalog_favorite(world, req, sid):
    world.favorites = getattr(world, "favorites", {})
    world.favorites.setdefault(req.user["id"], set()).add(int(sid))
    return {"ok": True, "favorite": True}


@route("GET", r"/launcher/api/v1/server/favorites", auth=True)
def catalog_favorites(world, req):
    ids = getattr(world, "favorites", {}).get(req.user["id"], set())
    return {"ok": True, "servers": [catalog_card(s) for s in world.servers if s["id"] in ids]}


@route("POST", r"/api/v1/server/add", auth=True)
def catalog_add(world, req):
    b = req.json()
    s = {"id": len(world.servers) + 1, "name": b.get("head_name") or b.get("name") or "Новый сервер",
         "ip": b.get("ip", ""), "port": 25565, "version": b.get("version", "1.21.1"), "online": 0,
         "max_online": 0, "votes": 0, "rating": 0, "description": b.get("head_description", ""), "icon_url": "",
         "history": [], "reviews": [], "category": 1, "mode": "Выживание", "owner": req.user["id"]}
    world.servers.append(s)
    return {"ok": True, "code": 200, "message": "Сервер добавлен", "id": s["id"]}


@route("POST", r"/launcher/api/v1/user/me")
def catalog_me(world, req):
    # The partner reads send their token bare, without "Bearer".
    u = req.user or world.user_for(req.headers.get("Authorization", "").strip())
    if not u:
        return reply(401, {"error": "expired"})
    return {"user": {"id": u["id"], "Login": u["login"], "Email": u["email"], "Avatar": u["avatar"]}}


# ---------------------------------------------------------------- hosting

def hosted_view(h):
    return {k: v for k, v in h.items() if k not in ("files", "console")}


@route("GET", r"/api/hosting/servers", auth=True)
def hosting_servers(world, req):
    return ok(servers=[hosted_view(h) for h in world.hosted.values() if h["owner"] == req.user["id"]])


@route("GET", r"/api/hosting/servers/([^/]+)", auth=True)
def hosting_server(world, req, sid):
    h = world.hosted.get(sid)
    return h and h["owner"] == req.user["id"] and ok(server=hosted_view(h)) or None


@route("GET", r"/api/hosting/servers/([^/]+)/backups", auth=True)
def hosting_backups(world, req, sid):
    h = world.hosted.get(sid)
    return h and h["owner"] == req.user["id"] and ok(backups=h["backups"]) or None


@route("GET", r"/api/hosting/(availability|price|cores/.*|domain-check)")
def hosting_misc(world, req, what):
    return ok(available=True, price="199", cores=[{"id": "paper", "versions": ["1.20.1", "1.21.1"]}])


# ---------------------------------------------------------------- ads, payments, support

def ad_card(world, slot):
    s = next((s for s in world.servers if s["id"] == slot["server_id"]), world.servers[0])
    return {"server_id": s["id"], "server_name": s["name"], "server_icon": s["icon_url"], "source": slot["source"]}


@route("GET", r"/ads/active")
def ads_active(world, req):
    place = req.arg("placement")
    return ok(ads=[ad_card(world, a) for a in world.ad_slots if not place or a["placement"] == place])


PLACEMENTS = {"home_banner": "Баннер на главной", "catalog_top": "Верх каталога сборок",
              "servers_top": "Верх каталога серверов"}


@route("GET", r"/api/ads/placements", auth=True)
def ads_placements(world, req):
    return ok(enabled=True, items=[{"key": k, "title": t, "enabled": True, "slot_count": 3, "day_price": "500",
                                    "hour_price": "30", "sell_mode": "fixed"} for k, t in PLACEMENTS.items()])


@route("GET", r"/api/ads/calendar", auth=True)
def ads_calendar(world, req):
    import datetime
    place = req.arg("placement") or "home_banner"
    start = datetime.date.fromisoformat(req.arg("from")) if req.arg("from") else datetime.date(2025, 12, 20)
    end = datetime.date.fromisoformat(req.arg("to")) if req.arg("to") else start + datetime.timedelta(days=13)
    days = []
    for i in range(max(1, min((end - start).days + 1, 62))):
        day = (start + datetime.timedelta(days=i)).isoformat()
        busy = [b for b in world.ad_bookings if b["placement"] == place and b["day"] == day]
        days.append({"day": day, "sell_mode": "fixed", "day_price": "500", "hour_price": "30", "slot_count": 3,
                     "busy_hours": list(range(24)) if busy else [], "day_available": not busy})
    return ok(enabled=True, placement=place, days=days)


@route("GET", r"/api/ads/my", auth=True)
def ads_my(world, req):
    return ok(bookings=[b for b in world.ad_bookings if b["user_id"] == req.user["id"]], bids=[])


@route("POST", r"/api/ads/(book|bid)", auth=True)
def ads_book(world, req, what):
    b = req.json()
    item = {"id": world.new_id(), "user_id": req.user["id"], "placement": b.get("placement", ""),
            "server_id": b.get("server_id", 0), "day": b.get("day", ""), "status": "pending",
            "price": "500" if what == "book" else str(b.get("amount", ""))}
    if what == "bid":
        return ok(message="Ставка принята", bid=item)
    world.ad_bookings.append(item)
    return ok(message="Забронировано", booking=item)


@route("GET", r"/payments/api/methods")
def pay_methods(world, req):
    return ok(methods=[{"provider": "card", "title": "Банковская карта", "test_mode": True, "min_amount": "10",
                        "max_amount": "50000"},
                       {"provider": "sbp", "title": "СБП", "test_mode": True, "min_amount": "10",
                        "max_amount": "100000"}])


def wallet_of(world, uid):
    return world.wallet.setdefault(uid, {"balance": "0.00", "history": []})


@route("GET", r"/api/payments/history", auth=True)
def pay_history(world, req):
    w = wallet_of(world, req.user["id"])
    return ok(payments=w["history"], balances={"RUB": w["balance"]})


@route("POST", r"/api/payments/topup", auth=True)
def pay_topup(world, req):
    b = req.json()
    p = {"public_id": f"pay-{world.new_id()}", "provider": b.get("provider", "card"),
         "amount": str(b.get("amount", "0")), "currency": "RUB", "status": "pending", "credited": False,
         "is_test": True, "created_at": world.now()}
    p["pay_url"] = f"{world.base}/payments/status/{p['public_id']}"
    wallet_of(world, req.user["id"])["history"].insert(0, p)
    return ok(payment=p)


@route("GET", r"/payments/status/([^/]+)")
def pay_status(world, req, pid):
    for uid, w in world.wallet.items():
        for p in w["history"]:
            if p["public_id"] == pid:
                if p["status"] == "pending":
                    # Paid as soon as it is looked at: the world's payment page needs no card.
                    p.update(status="succeeded", credited=True, paid_at=world.now())
                    w["balance"] = "%.2f" % (float(w["balance"]) + float(p["amount"] or 0))
                    world.users[uid]["balance"] = w["balance"]
                return ok(payment=p)
    return reply(404, {"status": False, "message": "payment not found"})


def thread_of(world, uid):
    return world.support.setdefault(uid, {"id": uid, "status": "open", "messages": [], "unread": 0})


def thread_view(t):
    last = t["messages"][-1] if t["messages"] else None
    return {"id": t["id"], "status": t["status"], "unread_by_user": t["unread"],
            "last_message_at": last["created_at"] if last else 0, "last_message_from": last["sender"] if last else ""}


@route("GET", r"/api/support/thread", auth=True)
def support_thread(world, req):
    return ok(thread=thread_view(thread_of(world, req.user["id"])))


@route("GET", r"/api/support/messages", auth=True)
def support_messages(world, req):
    t = thread_of(world, req.user["id"])
    before, limit = req.int_arg("before_id"), req.int_arg("limit", 50) or 50
    msgs = [m for m in t["messages"] if not before or m["id"] < before]
    return ok(thread=thread_view(t), messages=msgs[-limit:], has_more=len(msgs) > limit)


@route("POST", r"/api/support/messages", auth=True)
def support_post(world, req):
    t = thread_of(world, req.user["id"])
    parts = multipart(req)
    text = (parts.get("text") or (None, "", b""))[2].decode("utf-8", "replace")
    atts = []
    for name, (fname, ctype, data) in parts.items():
        if name == "files" and fname:
            aid = world.new_id()
            # Clients send every part as octet-stream; the service names the type from the file's name.
            if not ctype or ctype == "application/octet-stream":
                ctype = mimetypes.guess_type(fname)[0] or "application/octet-stream"
            world.attachments[aid] = {"id": aid, "kind": 3, "mime": ctype,
                                      "file_name": fname, "size": len(data), "bytes": data, "owner": req.user["id"]}
            atts.append({"id": aid, "kind": "image" if ctype.startswith("image/") else "file", "file_name": fname,
                         "mime": ctype, "size": len(data)})
    msg = {"id": len(t["messages"]) + 1, "sender": "user", "body": text, "created_at": world.now(), "attachments": atts}
    t["messages"].append(msg)
    return ok(message=msg)


@route("POST", r"/api/support/read", auth=True)
def support_read(world, req):
    thread_of(world, req.user["id"])["unread"] = 0
    return ok()


@route("GET", r"/api/support/attachments/(\d+)", auth=True)
def support_attachment(world, req, aid):
    a = world.attachments.get(int(aid))
    return a and reply(200, a["bytes"], a["mime"])


# ---------------------------------------------------------------- self-update

# A fixed test key: the world's release is signed the same way on every
# start, so a launcher configured once keeps trusting it. Only a launcher
# in QA mode given this key as KESTROVA_QA_RELEASE_PUBKEY accepts it.
_RELEASE_KEY = Ed25519PrivateKey.from_private_bytes(hashlib.sha256(b"devworld release key").digest())


def _release_pubkey(self):
    import base64
    raw = _RELEASE_KEY.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode()


World.release_pubkey = _release_pubkey
RELEASE = {"version": "9.9.0"}


def release_package(version):
    return b"\x7fELF devworld test release " + version.encode() + b"\n" + blob("release-" + version, 64 << 10)


def signature(version, kind, sha, size):
    msg = "\n".join(["kestrova-launcher-package/v1", "version=" + version.lower().lstrip("v"), "platform=linux",
                     "kind=" + kind, "sha256=" + sha, "size=" + str(size)])
    return _RELEASE_KEY.sign(msg.encode()).hex()


@route("GET", r"/updates/latest")
def updates_latest(world, req):
    """The test release, as an AppImage, a deb and an rpm, each signed with the world's key."""
    version = RELEASE["version"]
    data = release_package(version)
    sha = hashlib.sha256(data).hexdigest()
    artifacts = []
    for kind, name in (("appimage", "x86_64.AppImage"), ("deb", "amd64.deb"), ("rpm", "x86_64.rpm")):
        artifacts.append({"kind": kind, "platform": "linux", "architecture": "amd64",
                          "url": f"{world.base}/files/release/kestrova-{version}-{name}", "size": len(data),
                          "sha256": sha, "signature": signature(version, kind, sha, len(data))})
    return ok(releaseId=f"rel-{version}", appId="kestrova-launcher", version=version, channel="stable",
              platform="linux", architecture="amd64", createdAt=1765000000, updatedAt=1765000000,
              artifacts=artifacts)


@route("GET", r"/files/release/kestrova-([^-]+)-[A-Za-z0-9_]+\.(?:AppImage|deb|rpm)")
def release_file(world, req, version):
    return reply(200, release_package(version), "application/octet-stream")


@route("GET", r"/updates/download-slot(?:/release)?")
@route("POST", r"/updates/download-slot(?:/release)?")
def download_slot(world, req):
    return ok(granted=True, slot_id=f"slot-{world.new_id()}", wait_seconds=0)


# ---------------------------------------------------------------- files

@route("GET", r"/files/blob/([A-Za-z0-9._-]+)")
def file_blob(world, req, name):
    size = max(0, min(req.int_arg("size", 1024), 64 << 20))
    data = blob(name, size)
    return reply(200, data, "application/octet-stream",
                 [("X-Sha1", hashlib.sha1(data).hexdigest()), ("X-Sha256", hashlib.sha256(data).hexdigest())])


@route("GET", r"/files/queue")
def file_queue(world, req):
    """count download tasks from this file server; the fail-th (1-based, 0 none) points at a missing file."""
    count = max(0, min(req.int_arg("count", 5000), 100000))
    fail = req.int_arg("fail", 1)
    size = max(1, min(req.int_arg("size", 4096), 1 << 20))
    tasks = []
    for i in range(1, count + 1):
        name = f"task-{i:05d}.bin"
        data = blob(name, size)
        url = f"{world.base}/files/blob/{name}?size={size}"
        if i == fail:
            url = f"{world.base}/files/missing/{name}"
        tasks.append({"url": url, "path": f"devworld/{name}", "size": size, "sha1": hashlib.sha1(data).hexdigest(),
                      "sha256": hashlib.sha256(data).hexdigest()})
    return tasks


@route("GET", r"/files/(icon|shot|ad|sticker)/(.+)\.png")
def file_image(world, req, kind, name):
    h = hashlib.sha256(name.encode()).digest()
    w, hgt = {"icon": (64, 64), "shot": (320, 180), "ad": (600, 120), "sticker": (128, 128)}[kind]
    return reply(200, png(w, hgt, (h[0], h[1], h[2])), "image/png")
