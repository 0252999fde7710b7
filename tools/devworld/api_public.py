# Catalogs the launcher reaches through the maker's proxy: Modrinth's API v2
# (replies shaped as the real ones stored in the project's fixtures, their
# CDN links turned to the world's file server) and CurseForge's. The
# fixtures live beside the checkout (../shared/fixtures/real); without them
# the catalog answers empty lists of the same shape.
import copy
import hashlib
import json
import os
import re

from routes import route
from state import blob, png
from wire import reply

FIXTURES = os.environ.get("DEVWORLD_FIXTURES") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "fixtures", "real"))


def _load(name, default):
    try:
        with open(os.path.join(FIXTURES, "modrinth-api", name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


SEARCH = _load("search-chunky.json", {"hits": [], "offset": 0, "limit": 10, "total_hits": 0})
PROJECT = _load("project-sodium-extra.json", {})
VERSIONS = _load("version-list-chunky-fabric.json", [])
BY_HASH = _load("version-files-by-sha512-luckperms.json", {})

CDN = re.compile(r"https://cdn\.modrinth\.com/")

# The projects the stored versions require but the fixtures do not hold
# (Chunky's Fabric build requires Fabric API): made in the shapes of the
# stored project and version, so that an install with its dependencies
# completes against the world.
DEP_TITLES = {"P7dR8mSH": ("fabric-api", "Fabric API", "Lightweight and modular API providing common hooks.")}


def _dep_project(pid):
    if pid not in DEP_TITLES or not PROJECT:
        return None
    slug, title, summary = DEP_TITLES[pid]
    p = copy.deepcopy(PROJECT)
    p.update({"id": pid, "slug": slug, "title": title, "description": summary, "body": f"# {title}\n\n{summary}",
              "icon_url": f"https://cdn.modrinth.com/data/{pid}/icon.png", "gallery": []})
    return p


def _dep_versions(pid):
    if pid not in DEP_TITLES or not VERSIONS:
        return []
    slug = DEP_TITLES[pid][0]
    v = copy.deepcopy(VERSIONS[0])
    vid = "Dw" + pid[:6]
    name = f"{slug}-0.1.0.jar"
    v.update({"id": vid, "project_id": pid, "name": DEP_TITLES[pid][1] + " 0.1.0", "version_number": "0.1.0",
              "dependencies": [],
              "files": [{"hashes": {}, "url": f"https://cdn.modrinth.com/data/{pid}/versions/{vid}/{name}",
                         "filename": name, "primary": True, "size": 65536, "file_type": None}]})
    return [v]


def _all_versions():
    out = list(VERSIONS)
    for pid in DEP_TITLES:
        out += _dep_versions(pid)
    return out


def _file_size(url):
    size = 4096
    for v in _all_versions():
        for f in v.get("files", []):
            if f.get("url", "") == url or (url and f.get("url", "").endswith(url)):
                size = min(int(f.get("size") or size), 4 << 20)
    return size


def with_world_hashes(v):
    """The version with each file's hashes those of the bytes the world serves for it."""
    v = copy.deepcopy(v)
    for f in v.get("files", []):
        path = CDN.sub("", f.get("url", ""))
        data = blob(path, _file_size(f.get("url", "")))
        f["hashes"] = {"sha512": hashlib.sha512(data).hexdigest(), "sha1": hashlib.sha1(data).hexdigest()}
    return v


def to_cdn(world, value):
    """The value with every Modrinth CDN link pointing at the world's mirror route."""
    text = json.dumps(value)
    text = CDN.sub(world.base.replace("\\", "") + "/api/mods/modrinth/cdn/", text)
    return json.loads(text)


@route("GET", r"/api/mods/modrinth/v2/search")
def mr_search(world, req):
    q = req.arg("query").lower()
    hits = [h for h in SEARCH["hits"] if not q or q in (h.get("title", "") + h.get("slug", "") +
                                                         h.get("description", "")).lower()]
    off, limit = req.int_arg("offset"), req.int_arg("limit", 10) or 10
    return to_cdn(world, {"hits": hits[off: off + limit], "offset": off, "limit": limit, "total_hits": len(hits)})


def _project_for(pid):
    for h in SEARCH["hits"]:
        if pid in (h.get("project_id"), h.get("slug")):
            p = copy.deepcopy(PROJECT)
            p.update({"id": h["project_id"], "slug": h["slug"], "title": h["title"],
                      "description": h["description"], "icon_url": h.get("icon_url"),
                      "project_type": h.get("project_type", p.get("project_type"))})
            return p
    if PROJECT and pid in (PROJECT.get("id"), PROJECT.get("slug")):
        return PROJECT
    return _dep_project(pid)


@route("GET", r"/api/mods/modrinth/v2/project/([^/]+)")
def mr_project(world, req, pid):
    p = _project_for(pid)
    return p and to_cdn(world, p)


@route("GET", r"/api/mods/modrinth/v2/projects")
def mr_projects(world, req):
    try:
        ids = json.loads(req.arg("ids") or "[]")
    except ValueError:
        ids = []
    return to_cdn(world, [p for p in (_project_for(i) for i in ids) if p])


@route("GET", r"/api/mods/modrinth/v2/project/([^/]+)/version")
def mr_versions(world, req, pid):
    if not _project_for(pid):
        return None
    versions = [v for v in _all_versions() if v.get("project_id") == pid] or VERSIONS
    loaders = json.loads(req.arg("loaders") or "[]") if req.arg("loaders") else []
    if loaders:
        versions = [v for v in versions if set(loaders) & set(v.get("loaders", []))]
    return to_cdn(world, [with_world_hashes(v) for v in versions])


@route("GET", r"/api/mods/modrinth/v2/version/([^/]+)")
def mr_version(world, req, vid):
    for v in _all_versions() + list(BY_HASH.values()):
        if v.get("id") == vid:
            return to_cdn(world, with_world_hashes(v) if v in _all_versions() else v)
    return None


@route("GET", r"/api/mods/modrinth/v2/version_file/([0-9a-f]+)")
def mr_version_file(world, req, digest):
    for v in VERSIONS + list(BY_HASH.values()):
        if any(digest in f.get("hashes", {}).values() for f in v.get("files", [])):
            return to_cdn(world, v)
    return None


@route("POST", r"/api/mods/modrinth/v2/version_files")
def mr_version_files(world, req):
    want = set(req.json().get("hashes") or [])
    out = {}
    for v in VERSIONS + list(BY_HASH.values()):
        for f in v.get("files", []):
            for h in f.get("hashes", {}).values():
                if h in want:
                    out[h] = v
    return to_cdn(world, out)


@route("GET", r"/api/mods/modrinth/v2/tag/(game_version|loader|category)")
def mr_tags(world, req, kind):
    if kind == "game_version":
        return [{"version": v, "version_type": "release", "date": "2024-06-13T00:00:00Z", "major": False}
                for v in ("1.21.4", "1.21.1", "1.20.1", "1.19.2")]
    if kind == "loader":
        return [{"icon": "", "name": n, "supported_project_types": ["mod", "modpack"]}
                for n in ("fabric", "forge", "neoforge", "quilt")]
    return [{"icon": "", "name": n, "project_type": "mod", "header": "categories"}
            for n in ("optimization", "utility", "worldgen", "adventure")]


@route("GET", r"/api/mods/modrinth/cdn/(.+)")
def mr_cdn(world, req, path):
    # Icons and gallery images: a small picture coloured by the path, so
    # that a page shows them as images (the fixture's own bytes are not kept).
    if re.search(r"\.(png|webp|jpe?g|gif)$", path, re.I):
        digest = hashlib.sha1(path.encode()).digest()
        return reply(200, png(48, 48, (64 + digest[0] // 2, 64 + digest[1] // 2, 64 + digest[2] // 2)), "image/png")
    # The file the fixture names, made up: its size is the fixture's, its
    # bytes the world's own (the versions' hashes are rewritten to match).
    return reply(200, blob(path, _file_size(path)), "application/java-archive")


# ---------------------------------------------------------------- CurseForge

CF_MODS = [{"id": 200000 + i, "gameId": 432, "name": n, "slug": n.lower().replace(" ", "-"),
            "summary": f"{n}: мод для разработки", "downloadCount": 100000 - i * 1000, "classId": 6,
            "categories": [{"id": 420, "name": "Storage"}], "authors": [{"id": 1, "name": "devworld"}],
            "logo": {"url": ""}, "latestFilesIndexes": [
                {"gameVersion": "1.20.1", "fileId": 5000000 + i, "filename": f"{n.replace(' ', '')}-1.0.jar",
                 "releaseType": 1, "modLoader": 4}],
            "dateModified": "2025-11-01T00:00:00Z"} for i, n in enumerate(["Iron Chests", "Storage Drawers", "JEI"])]


@route("GET", r"/api/mods/curseforge/search")
def cf_search(world, req):
    q = req.arg("searchFilter").lower()
    items = [m for m in CF_MODS if not q or q in m["name"].lower()]
    return {"data": items, "pagination": {"index": 0, "pageSize": 20, "resultCount": len(items),
                                          "totalCount": len(items)}}


@route("GET", r"/api/mods/curseforge/project/(\d+)")
def cf_project(world, req, pid):
    m = next((m for m in CF_MODS if m["id"] == int(pid)), None)
    return m and {"data": m}


@route("GET", r"/api/mods/curseforge/project/(\d+)/files")
def cf_files(world, req, pid):
    m = next((m for m in CF_MODS if m["id"] == int(pid)), None)
    if not m:
        return None
    files = []
    for f in m["latestFilesIndexes"]:
        data = blob(f["filename"], 4096)
        files.append({"id": f["fileId"], "modId": m["id"], "displayName": f["filename"], "fileName": f["filename"],
                      "releaseType": 1, "fileLength": len(data), "gameVersions": [f["gameVersion"], "Forge"],
                      "hashes": [{"value": hashlib.sha1(data).hexdigest(), "algo": 1}],
                      "downloadUrl": f"{world.base}/files/blob/{f['filename']}?size=4096", "dependencies": [],
                      "fileDate": "2025-11-01T00:00:00Z"})
    return {"data": files, "pagination": {"index": 0, "pageSize": 50, "resultCount": len(files),
                                          "totalCount": len(files)}}


@route("GET", r"/api/mods/curseforge/(categories|classes)")
def cf_categories(world, req, what):
    return {"data": [{"id": 6, "name": "Mods", "slug": "mc-mods", "isClass": True},
                     {"id": 420, "name": "Storage", "slug": "storage", "classId": 6, "parentCategoryId": 6}]}


# ---------------------------------------------------------------- loader metadata

META = os.path.join(FIXTURES, "meta")


@route("GET", r"/prism-meta/v1/([A-Za-z0-9._-]+(?:/[A-Za-z0-9._-]+)?)")
def loader_meta(world, req, path):
    """The public meta server's files for the loaders, as stored in the fixtures (Fabric, Quilt, Forge, NeoForge, LWJGL, Minecraft)."""
    if not getattr(world, "public", False):
        return None
    full = os.path.normpath(os.path.join(META, path))
    if not full.startswith(META + os.sep) or not os.path.isfile(full):
        return None
    with open(full, "rb") as f:
        return reply(200, f.read())


# ---------------------------------------------------------------- watch-together search

VIDEOS = [("dQw4w9WgXcQ", "Строим замок в Minecraft", "DevWorld TV", "12:34"),
          ("aBcDeFgHiJk", "Выживание на сервере DevWorld SMP", "Алина играет", "1:02:03"),
          ("ZyXwVuTsRqP", "Обзор сборки Техномагия", "Борис", "8:15")]


def _runs(text):
    return {"runs": [{"text": text}]}


@route("POST", r"/youtube/youtubei/v1/(search|next)")
def youtube(world, req, what):
    if not getattr(world, "public", False):
        return None
    items = [{"videoRenderer": {"videoId": vid, "title": _runs(title), "ownerText": _runs(owner),
                                "lengthText": {"simpleText": length}, "viewCountText": {"simpleText": "1 234 просмотра"},
                                "publishedTimeText": {"simpleText": "2 дня назад"}}}
             for vid, title, owner, length in VIDEOS]
    if what == "next":
        return {"contents": {"twoColumnWatchNextResults": {"secondaryResults": {"secondaryResults": {
            "results": [{"compactVideoRenderer": i["videoRenderer"]} for i in items]}}}}}
    return {"contents": {"twoColumnSearchResultsRenderer": {"primaryContents": {"sectionListRenderer": {
        "contents": [{"itemSectionRenderer": {"contents": items}}]}}}}, "estimatedResults": str(len(items))}


@route("GET", r"/rutube/api/search/video/?")
def rutube(world, req):
    if not getattr(world, "public", False):
        return None
    return {"has_next": False, "results": [
        {"id": hashlib.md5(vid.encode()).hexdigest(), "title": title, "duration": 754, "author": {"name": owner},
         "thumbnail_url": f"{world.base}/files/shot/{vid}.png", "feed_name": owner, "hits": 1234,
         "is_livestream": False, "is_on_air": False, "is_adult": False, "is_hidden": False, "is_deleted": False,
         "is_paid": False, "publication_ts": "2025-12-01T10:00:00"} for vid, title, owner, _ in VIDEOS]}
