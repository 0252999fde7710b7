# Catalogs the launcher reaches through the maker's proxy: Modrinth's API v2
# (replies shaped as the real ones stored in the project's fixtures, their
# CDN links turned to the world's file server) and CurseForge's. The
# fixtures are the checkout's own (tests/fixtures/real).
import copy
import hashlib
import json
import os
import re

from routes import route
from state import blob, png
from wire import reply

FIXTURES = os.environ.get("DEVWORLD_FIXTURES") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fixtures", "real"))


def _load(name):
    with open(os.path.join(FIXTURES, "modrinth-api", name)) as f:
        return json.load(f)


SEARCH = _load("search-chunky.json")
PROJECT = _load("project-sodium-extra.json")
VERSIONS = _load("version-list-chunky-fabric.json")
BY_HASH = _load("version-files-by-sha512-luckperms.json")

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
    # A project lists every game and loader its versions are for, the world's
    # own builds of it among them (a pack judges a dependency by these).
    builds = [b for b in WORLD_BUILDS if b[0] == pid]
    p["game_versions"] = sorted(set(p.get("game_versions", [])) | {g for b in builds for g in b[5]})
    p["loaders"] = sorted(set(p.get("loaders", [])) | {b[4] for b in builds})
    p["versions"] = [v["id"] for v in _all_versions() if v.get("project_id") == pid]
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


# Auto Chunky's build, in the shape of the stored one, declares Chunky
# incompatible: a pack that holds Chunky must refuse it.
CONFLICTING = {"NFASTzJC": ("9vX4DQE0", "auto-chunky", "Auto Chunky", "fALzjamp")}


def _conflicting_versions():
    out = []
    for pid, (vid, slug, title, against) in CONFLICTING.items():
        if not VERSIONS:
            break
        v = copy.deepcopy(VERSIONS[0])
        name = f"{slug}-1.0.0.jar"
        v.update({"id": vid, "project_id": pid, "name": title + " 1.0.0", "version_number": "1.0.0",
                  "dependencies": [{"version_id": None, "project_id": against, "file_name": None,
                                    "dependency_type": "incompatible"}],
                  "files": [{"hashes": {}, "url": f"https://cdn.modrinth.com/data/{pid}/versions/{vid}/{name}",
                             "filename": name, "primary": True, "size": 8192, "file_type": None}]})
        out.append(v)
    return out


# The games the world serves (api_mojang.VERSIONS): the stored builds are for
# newer ones, so each project also gets builds, in the stored shape, for
# these, or no mod could go into a pack the world can install.
WORLD_GAMES = ("1.21.1", "1.20.1")
WORLD_BUILDS = [("fALzjamp", "Chunky", "Chunky-Fabric", "1.4.16", "fabric", WORLD_GAMES),
                ("fALzjamp", "Chunky", "Chunky-Forge", "1.3.146", "forge", ("1.20.1",)),
                ("P7dR8mSH", "Fabric API", "fabric-api", "0.102.0", "fabric", WORLD_GAMES)]


def _build_id(*parts):
    digest = hashlib.sha1("/".join(parts).encode()).hexdigest()
    alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789"
    return "".join(alphabet[int(digest[i:i + 2], 16) % len(alphabet)] for i in range(0, 16, 2))


def _world_builds():
    if not VERSIONS:
        return []
    out = []
    for pid, title, stem, number, loader, games in WORLD_BUILDS:
        for game in games:
            v = copy.deepcopy(VERSIONS[0])
            vid = _build_id(pid, loader, game)
            name = f"{stem}-{game}-{number}.jar"
            deps = [{"version_id": None, "project_id": "P7dR8mSH", "file_name": None, "dependency_type": "required"}] \
                if pid == "fALzjamp" and loader == "fabric" else []
            v.update({"id": vid, "project_id": pid, "name": f"{title} {number}", "version_number": f"{number}+{game}",
                      "game_versions": [game], "loaders": [loader], "dependencies": deps,
                      "date_published": "2024-09-01T10:00:00Z",
                      "files": [{"hashes": {}, "url": f"https://cdn.modrinth.com/data/{pid}/versions/{vid}/{name}",
                                 "filename": name, "primary": True, "size": 24576, "file_type": None}]})
            out.append(v)
    return out


def _all_versions():
    out = list(VERSIONS) + _conflicting_versions()
    for pid in DEP_TITLES:
        out += _dep_versions(pid)
    return out + _world_builds()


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
    return to_cdn(world, {"hits": [_with_world_games(h) for h in hits[off: off + limit]], "offset": off, "limit": limit,
                          "total_hits": len(hits)})


def _with_world_games(hit):
    """The hit with the games of the world's own builds of its project among its versions."""
    games = {g for pid, _, _, _, _, gs in WORLD_BUILDS if pid == hit.get("project_id") for g in gs}
    if not games:
        return hit
    hit = copy.deepcopy(hit)
    hit["versions"] = sorted(set(hit.get("versions", [])) | games)
    return hit


def _project_for(pid):
    for h in SEARCH["hits"]:
        if pid in (h.get("project_id"), h.get("slug")):
            p = copy.deepcopy(PROJECT)
            p.update({"id": h["project_id"], "slug": h["slug"], "title": h["title"],
                      "description": h["description"], "icon_url": h.get("icon_url"),
                      "project_type": h.get("project_type", p.get("project_type"))})
            # The project's own numbers, not those of the stored project it is shaped after.
            loaders = [c for c in h.get("categories", []) if c in ("fabric", "forge", "neoforge", "quilt")]
            p.update({"downloads": h.get("downloads", 0), "followers": h.get("follows", 0),
                      "categories": [c for c in h.get("categories", []) if c not in loaders],
                      "loaders": loaders, "license": {"id": h.get("license", ""), "name": "", "url": None},
                      "game_versions": sorted(set(h.get("versions", [])) | set(WORLD_GAMES)),
                      "published": h.get("date_created", p.get("published")),
                      "updated": h.get("date_modified", p.get("updated")),
                      "body": f"# {h['title']}\n\n{h['description']}", "gallery": h.get("gallery") or [],
                      "raw_icon_url": h.get("icon_url"), "issues_url": None, "source_url": None, "wiki_url": None,
                      "discord_url": None, "color": h.get("color"), "team": h.get("author_id", p.get("team")),
                      "versions": [v["id"] for v in _all_versions() if v.get("project_id") == h["project_id"]]})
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
    for v in _by_hash_candidates():
        if any(digest in f.get("hashes", {}).values() for f in v.get("files", [])):
            return to_cdn(world, v)
    return None


def _by_hash_candidates():
    # A file the world served is looked up by the hashes of its bytes.
    return [with_world_hashes(v) for v in _all_versions()] + VERSIONS + list(BY_HASH.values())


@route("POST", r"/api/mods/modrinth/v2/version_files")
def mr_version_files(world, req):
    want = set(req.json().get("hashes") or [])
    out = {}
    for v in _by_hash_candidates():
        for f in v.get("files", []):
            for h in f.get("hashes", {}).values():
                if h in want and h not in out:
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

# The maker's proxy answers in its own records (snake_case keys, the shapes
# the launcher's client decodes), not CurseForge's. Three mods: a Fabric one
# requiring a Fabric library, and a Forge one for an older game. Their files
# are said to live on CurseForge's CDN; the proxy's download route serves them.
CF_GAME = "1.21.11"
CF_MODS = [
    {"id": 238222, "title": "Iron Chests", "slug": "iron-chests", "loader": "fabric", "game": CF_GAME,
     "summary": "Сундуки из железа, золота и алмазов: больше места в том же блоке.", "author": "progwml6",
     "downloads": 112000000, "categories": ["Storage"], "requires": [348521], "also": WORLD_GAMES},
    {"id": 223852, "title": "Storage Drawers", "slug": "storage-drawers", "loader": "forge", "game": "1.20.1",
     "summary": "Ящики, которые хранят много предметов одного вида.", "author": "Texelsaur",
     "downloads": 97000000, "categories": ["Storage"], "requires": [], "also": ()},
    {"id": 348521, "title": "Cloth Config API", "slug": "cloth-config", "loader": "fabric", "game": CF_GAME,
     "summary": "Библиотека экранов настроек для модов.", "author": "shedaniel",
     "downloads": 150000000, "categories": ["API and Library"], "requires": [], "also": WORLD_GAMES},
]
CF_SIZE = 6144


def _cf_mod(pid):
    return next((m for m in CF_MODS if m["id"] == int(pid)), None)


def _cf_file(world, m):
    fid = m["id"] * 10 + 1
    name = m["slug"].replace("-", "") + "-1.0.0.jar"
    data = blob(f"curseforge/{fid}/{name}", CF_SIZE)
    return {"file_id": fid, "mod_id": m["id"], "display_name": f"{m['title']} 1.0.0", "file_name": name,
            "file_date": "2025-11-01T10:00:00Z", "file_length": len(data), "download_count": m["downloads"] // 10,
            "download_url": f"https://edge.forgecdn.net/files/{fid // 1000}/{fid % 1000}/{name}",
            "release_type": 1, "game_versions": _cf_games(m) + [m["loader"].capitalize()], "loaders": [m["loader"]],
            "dependencies": [{"project_id": d, "title": _cf_mod(d)["title"], "relation": "required",
                              "summary": "", "icon_url": "", "available": True} for d in m["requires"]],
            "hashes": [{"algo": 1, "value": hashlib.sha1(data).hexdigest()},
                       {"algo": 5, "value": hashlib.sha256(data).hexdigest()}],
            "is_server_pack": False}


def _cf_icon(world, m):
    return f"{world.base}/files/icon/cf-{m['slug']}.png"


def _cf_card(world, m):
    return {"provider": "curseforge", "project_id": m["id"], "title": m["title"], "summary": m["summary"],
            "icon_url": _cf_icon(world, m), "downloads": m["downloads"], "author": m["author"], "type": "mod",
            "allow_mod_distribution": True, "categories": m["categories"], "latest_mc_versions": _cf_games(m),
            "latest_loaders": [m["loader"]]}


def _cf_details(world, m):
    f = _cf_file(world, m)
    return {"provider": "curseforge", "project_id": m["id"], "title": m["title"], "slug": m["slug"],
            "summary": m["summary"], "description": f"<p>{m['summary']}</p>", "icon_url": _cf_icon(world, m),
            "screenshots": [], "downloads": m["downloads"], "authors": [m["author"]], "categories": m["categories"],
            "type": "mod", "allow_mod_distribution": True, "class_id": 6, "main_file_id": f["file_id"],
            "latest_files": [f], "latest_files_indexes": [
                {"file_id": f["file_id"], "file_name": f["file_name"], "game_version": game, "release_type": 1,
                 "mod_loader_type": 4 if m["loader"] == "fabric" else 1} for game in _cf_games(m)],
            "date_created": "2019-03-01T00:00:00Z", "date_modified": "2025-11-01T10:00:00Z"}


def _cf_games(m):
    # Its stored game first, then the world's own games it also fits.
    return [m["game"]] + [g for g in m["also"] if g != m["game"]]


def _cf_fits(m, game, loader):
    return (not game or game in _cf_games(m)) and (not loader or loader.lower() == m["loader"])


@route("GET", r"/api/mods/curseforge/search")
def cf_search(world, req):
    q = (req.arg("q") or req.arg("searchFilter")).lower()
    items = [m for m in CF_MODS if (not q or q in (m["title"] + m["summary"]).lower())
             and _cf_fits(m, req.arg("mc_version"), req.arg("modloader"))]
    page, size = max(req.int_arg("page", 1), 1), req.int_arg("page_size", 20) or 20
    return {"items": [_cf_card(world, m) for m in items[(page - 1) * size: page * size]], "total": len(items)}


@route("GET", r"/api/mods/curseforge/project/(\d+)")
def cf_project(world, req, pid):
    m = _cf_mod(pid)
    return m and _cf_details(world, m)


@route("GET", r"/api/mods/curseforge/project/(\d+)/description")
def cf_description(world, req, pid):
    m = _cf_mod(pid)
    return m and {"mod_id": m["id"], "description": f"<h2>{m['title']}</h2><p>{m['summary']}</p>",
                  "format": "html"}


@route("GET", r"/api/mods/curseforge/project/(\d+)/files")
def cf_files(world, req, pid):
    m = _cf_mod(pid)
    if not m:
        return None
    files = [_cf_file(world, m)] if _cf_fits(m, req.arg("mc_version"), req.arg("modloader")) else []
    return {"items": files, "total": len(files)}


@route("GET", r"/api/mods/curseforge/project/(\d+)/file/(\d+)")
def cf_file(world, req, pid, fid):
    m = _cf_mod(pid)
    f = m and _cf_file(world, m)
    return f if f and f["file_id"] == int(fid) else None


@route("GET", r"/api/mods/curseforge/project/(\d+)/file/(\d+)/depend")
def cf_depend(world, req, pid, fid):
    f = cf_file(world, req, pid, fid)
    return f and {"items": f["dependencies"]}


@route("GET", r"/api/mods/curseforge/project/(\d+)/file/(\d+)/download-url")
def cf_download_url(world, req, pid, fid):
    f = cf_file(world, req, pid, fid)
    return f and {"mod_id": f["mod_id"], "file_id": f["file_id"], "download_url": f["download_url"],
                  "proxy_download_url": f"{world.base}/api/mods/curseforge/project/{pid}/file/{fid}/download"}


@route("GET", r"/api/mods/curseforge/project/(\d+)/file/(\d+)/download")
def cf_download(world, req, pid, fid):
    f = cf_file(world, req, pid, fid)
    if not f:
        return None
    return reply(200, blob(f"curseforge/{f['file_id']}/{f['file_name']}", CF_SIZE), "application/java-archive")


@route("GET", r"/api/mods/curseforge/project/(\d+)/install-meta")
def cf_install_meta(world, req, pid):
    m = _cf_mod(pid)
    if not m:
        return None
    f = _cf_file(world, m)
    mode = req.arg("deps_mode").lower()
    deps = [] if mode == "none" else [d for d in f["dependencies"] if d["relation"] != "optional" or mode == "all"]
    return {"project": _cf_details(world, m), "selected_file": f, "dependencies": deps,
            "install_hints": {"content_type": "mod", "target_subdir": "mods", "requires_extract": False,
                              "is_modpack": False, "is_map": False}}


@route("GET", r"/api/mods/curseforge/classes")
def cf_classes(world, req):
    return {"items": [{"id": 6, "type": "mod", "name": "Mods", "slug": "mc-mods", "display_index": 0},
                      {"id": 12, "type": "resourcepack", "name": "Resource Packs", "slug": "texture-packs",
                       "display_index": 1},
                      {"id": 4471, "type": "modpack", "name": "Modpacks", "slug": "modpacks", "display_index": 2}],
            "total": 3}


@route("GET", r"/api/mods/curseforge/categories")
def cf_categories(world, req):
    items = [{"id": 420, "class_id": 6, "parent_category_id": 6, "name": "Storage", "slug": "storage",
              "is_class": False, "display_index": 0},
             {"id": 421, "class_id": 6, "parent_category_id": 6, "name": "API and Library", "slug": "library-api",
              "is_class": False, "display_index": 1}]
    return {"class_id": req.int_arg("classId", 6), "type": req.arg("type") or "mod", "items": items,
            "total": len(items)}


# ---------------------------------------------------------------- loader metadata

META = os.path.join(FIXTURES, "meta")


@route("GET", r"/prism-meta/v1/([A-Za-z0-9._-]+(?:/[A-Za-z0-9._-]+)?)")
def loader_meta(world, req, path):
    """The public meta server's files for the loaders, as stored in the fixtures (Fabric, Quilt, Forge, NeoForge, LWJGL, Minecraft)."""
    if not getattr(world, "public", False):
        return None
    import api_mojang
    uid, _, file = path.partition("/")
    if uid == "net.minecraft" and file.endswith(".json"):
        # The world's own versions: the component leads to the world's game jar and files.
        own = api_mojang.meta_component(world, file[:-len(".json")])
        if own is not None:
            return own
    full = os.path.normpath(os.path.join(META, path))
    if not full.startswith(META + os.sep):
        return None
    if not os.path.isfile(full) and uid == "net.fabricmc.fabric-loader" and file.endswith(".json"):
        # A listed loader version whose file is not stored: the stored one under that version.
        stored = os.path.join(META, uid, "0.16.10.json")
        listed = _meta_versions(uid)
        version = file[:-len(".json")]
        if version in listed and os.path.isfile(stored):
            with open(stored) as f:
                text = f.read().replace("0.16.10", version)
            return reply(200, _fabric_maven(world, text).encode())
        return None
    if uid in FORGE_TEMPLATES and file.endswith(".json") and file not in ("index.json", "package.json"):
        forge = _forge_component(world, uid, file[:-len(".json")])
        return forge and reply(200, json.dumps(forge).encode())
    if not os.path.isfile(full):
        return None
    with open(full, "rb") as f:
        data = f.read()
    if uid.startswith("net.fabricmc."):
        # The loader's libraries come from the world's copy of its repository.
        data = _fabric_maven(world, data.decode()).encode()
    return reply(200, data)


def _fabric_maven(world, text):
    import api_mojang
    return text.replace(api_mojang.FABRIC_MAVEN, world.base + "/fabric-maven")


# The stored build each loader's other builds are made from, and its game.
FORGE_TEMPLATES = {"net.minecraftforge": ("47.3.0", "1.20.1"), "net.neoforged": ("21.1.77", "1.21.1")}
FORGE_HOSTS = re.compile(r"https://(?:maven\.minecraftforge\.net|maven\.neoforged\.net/releases|"
                         r"maven\.neoforged\.net|files\.prismlauncher\.org/maven|libraries\.minecraft\.net)/")


def _forge_listed(uid, version):
    """The game a listed build is for, or None when the loader's index does not list it."""
    try:
        with open(os.path.join(META, uid, "index.json")) as f:
            for v in json.load(f).get("versions", []):
                if v.get("version") == version:
                    return next((r.get("equals") for r in v.get("requires", []) if r.get("uid") == "net.minecraft"),
                                None)
    except (OSError, ValueError):
        pass
    return None


def forge_installer():
    """The installer jar the world's Forge builds name: an install profile with nothing to run."""
    import io
    import zipfile
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr(zipfile.ZipInfo("install_profile.json", (1980, 1, 1, 0, 0, 0)),
                   json.dumps({"spec": 1, "profile": "forge", "processors": [], "data": {}, "libraries": []}))
    return buf.getvalue()


def _forge_file(path):
    import api_mojang
    return forge_installer() if path.endswith("-installer.jar") else api_mojang.library_jar()


def _forge_component(world, uid, version):
    """A Forge or NeoForge build of the index for a game the world serves: the stored one in that build's name,
    each library from the world's copy of the repositories with its digest (the real ones are not kept)."""
    game = _forge_listed(uid, version)
    if game not in WORLD_GAMES:
        return None
    template, template_game = FORGE_TEMPLATES[uid]
    with open(os.path.join(META, uid, template + ".json")) as f:
        text = f.read()
    text = text.replace(f"{template_game}-{template}", f"{game}-{version}")
    text = text.replace(template, version).replace(f"--fml.mcVersion {template_game}", f"--fml.mcVersion {game}")
    comp = json.loads(text)
    for req in comp.get("requires", []):
        if req.get("uid") == "net.minecraft":
            req["equals"] = game
    for lib in comp.get("libraries", []) + comp.get("mavenFiles", []):
        art = lib.get("downloads", {}).get("artifact")
        if not art:
            continue
        path = FORGE_HOSTS.sub("", art.get("url", ""))
        data = _forge_file(path)
        art.update({"url": f"{world.base}/forge-maven/{path}", "sha1": hashlib.sha1(data).hexdigest(),
                    "size": len(data)})
    return comp


@route("GET", r"/forge-maven/([A-Za-z0-9._/+-]+\.(?:jar|zip))")
def forge_maven(world, req, path):
    if not getattr(world, "public", False) or ".." in path:
        return None
    return reply(200, _forge_file(path), "application/java-archive")


def _meta_versions(uid):
    try:
        with open(os.path.join(META, uid, "index.json")) as f:
            return {v.get("version") for v in json.load(f).get("versions", [])}
    except (OSError, ValueError):
        return set()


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
         "thumbnail_url": f"https://pic.rutubelist.ru/video/{hashlib.md5(vid.encode()).hexdigest()[:2]}/{hashlib.md5(vid.encode()).hexdigest()}.jpg", "feed_name": owner, "hits": 1234,
         "is_livestream": False, "is_on_air": False, "is_adult": False, "is_hidden": False, "is_deleted": False,
         "is_paid": False, "publication_ts": "2025-12-01T10:00:00"} for vid, title, owner, _ in VIDEOS]}
