# The catalog's writes on a published pack beyond publishing: the owner's
# edits of the entry (text, status, categories, keywords, logo), taking it
# down, and the review actions (a reviewer deleting his own, a report, the
# owner's reply). Only the entry's owner may edit, delete or reply.
import base64
import hashlib

from api_content import _store, ok, pack_by
from routes import multipart, route
from wire import reply


def _owned(world, req, pid):
    p = pack_by(world, pid)
    if not p:
        return None, None
    if p.get("author_id") != str(req.user["id"]):
        return p, reply(403, {"status": False, "error": "not the owner of this modpack"})
    return p, None


def _review(world, p, rid):
    return next((r for r in world.reviews.get(p["uuid"], []) if str(r["id"]) == rid), None)


def _owned_review(world, req, pid, rid):
    """The review rid of the owner's pack pid, or None and the refusal (None: not found)."""
    p, refused = _owned(world, req, pid)
    if refused or not p:
        return None, refused
    return _review(world, p, rid), None


@route("DELETE", r"/api/modpacks/([^/]+)", auth=True)
def pack_delete(world, req, pid):
    p, refused = _owned(world, req, pid)
    if refused or not p:
        return refused
    world.packs.remove(p)
    world.reviews.pop(p["uuid"], None)
    return ok(message="deleted")


@route("PATCH", r"/api/modpacks/([^/]+)", auth=True)
def pack_update(world, req, pid):
    p, refused = _owned(world, req, pid)
    if refused or not p:
        return refused
    b = req.json()
    for k in ("name", "short_description", "description", "version_label", "minecraft_version", "status"):
        if isinstance(b.get(k), str) and b[k].strip():
            p[k] = b[k].strip()
    if isinstance(b.get("category_ids"), list):
        ids = {str(x) for x in b["category_ids"]}
        p["categories"] = [c for c in world.categories if str(c["id"]) in ids]
    if isinstance(b.get("keywords"), list):
        p["keywords"] = [str(w) for w in b["keywords"]]
    return ok(data=p, message="updated")


@route("POST", r"/api/modpacks/([^/]+)/logo", auth=True)
def pack_logo(world, req, pid):
    p, refused = _owned(world, req, pid)
    if refused or not p:
        return refused
    data, name = b"", "logo.png"
    if req.headers.get("Content-Type", "").startswith("multipart/"):
        fname, _ctype, data = multipart(req).get("file", ("", "", b""))
        name = fname or name
    else:
        b = req.json()
        text = b.get("iconBase64") or b.get("icon_base64") or ""
        try:
            data = base64.b64decode(text.split(",", 1)[-1], validate=True)
        except ValueError:
            data = b""
    if not data:
        return reply(400, {"status": False, "error": "empty logo"})
    sha = hashlib.sha256(data).hexdigest()
    _store(world)[sha] = data
    p["icon_url"] = f"{world.base}/modpacks/files/{sha}/{name}"
    return ok(icon_url=p["icon_url"], data=p)


@route("DELETE", r"/api/modpacks/([^/]+)/reviews", auth=True)
def review_delete_own(world, req, pid):
    p = pack_by(world, pid)
    if not p:
        return None
    items = world.reviews.get(p["uuid"], [])
    kept = [r for r in items if r["user_id"] != req.user["id"]]
    if len(kept) == len(items):
        return reply(404, {"status": False, "error": "no review of yours"})
    world.reviews[p["uuid"]] = kept
    return ok(message="deleted")


@route("POST", r"/api/modpacks/([^/]+)/reviews/([^/]+)/reply", auth=True)
def review_reply(world, req, pid, rid):
    r, refused = _owned_review(world, req, pid, rid)
    if not r:
        return refused
    comment = str(req.json().get("comment", "")).strip()
    if not comment:
        return reply(400, {"status": False, "error": "comment is required"})
    created = (r.get("reply") or {}).get("created_at", "2025-12-20T12:00:00Z")
    r["reply"] = {"comment": comment, "created_at": created, "updated_at": "2025-12-20T12:00:00Z"}
    return ok(message="reply saved")


@route("DELETE", r"/api/modpacks/([^/]+)/reviews/([^/]+)/reply", auth=True)
def review_reply_delete(world, req, pid, rid):
    r, refused = _owned_review(world, req, pid, rid)
    if not r or not r.get("reply"):
        return refused
    r.pop("reply")
    return ok(message="reply deleted")


@route("POST", r"/api/modpacks/([^/]+)/reviews/([^/]+)/reports", auth=True)
def review_report(world, req, pid, rid):
    p = pack_by(world, pid)
    r = p and _review(world, p, rid)
    if not r:
        return None
    b = req.json()
    world.reports = getattr(world, "reports", [])
    world.reports.append({"modpack_uuid": p["uuid"], "review_id": r["id"], "user_id": req.user["id"],
                          "reason": b.get("reason", ""), "details": b.get("details", "")})
    return ok(message="report received")


@route("DELETE", r"/modpacks/([^/]+)/screenshots/(\d+)", auth=True)
@route("DELETE", r"/api/modpacks/([^/]+)/screenshots/(\d+)", auth=True)
def screenshot_delete(world, req, pid, sid):
    p, refused = _owned(world, req, pid)
    if refused or not p:
        return refused
    kept = [s for s in p["screenshots"] if str(s["id"]) != sid]
    if len(kept) == len(p["screenshots"]):
        return None
    p["screenshots"] = kept
    return ok(message="deleted")
