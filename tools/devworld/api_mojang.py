# With --public: Mojang's version manifest, version files, libraries and
# assets for two small synthetic versions whose game jar prints what the
# launch watches for, and Adoptium's API (through the maker's Java proxy,
# JAVA_API_BASE_URL) with a small runtime made from the machine's JDK.
# Each service answers under a prefix of its own ("/mojang/piston-meta/...")
# and, for a request whose Host names the real service (a test's hosts
# file pointing it at the world), at its real path.
import asyncio
import hashlib
import io
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import threading
import zipfile

from routes import route
from state import blob
from wire import reply

HOSTS = {
    "piston-meta.mojang.com": "/mojang/piston-meta",
    "launchermeta.mojang.com": "/mojang/piston-meta",
    "piston-data.mojang.com": "/mojang/piston-data",
    "libraries.minecraft.net": "/mojang/libraries",
    "resources.download.minecraft.net": "/mojang/resources",
    "api.adoptium.net": "/adoptium",
    "meta.prismlauncher.org": "/prism-meta",
    "maven.fabricmc.net": "/fabric-maven",
    "www.youtube.com": "/youtube",
    "rutube.ru": "/rutube",
}
HOSTS.update(__import__("api_microsoft").MS_PREFIX)

VERSIONS = [("1.21.1", "release", "2024-08-08T12:24:45+00:00"), ("1.20.1", "release", "2023-06-12T13:25:51+00:00")]

GAME_SOURCE = r"""
package net.minecraft.client.main;

public class Main {
    // The real game keeps its console in logs/latest.log as well: what
    // watches that file (presence, the LAN share) learns from it.
    static java.io.PrintStream log;

    static void say(String line) {
        System.out.println(line);
        System.out.flush();
        if (log != null) log.println("[12:00:00] " + line);
    }

    public static void main(String[] args) throws Exception {
        String user = "Player";
        String version = "?";
        String gameDir = ".";
        for (int i = 0; i + 1 < args.length; i++) {
            if (args[i].equals("--username")) user = args[i + 1];
            if (args[i].equals("--version")) version = args[i + 1];
            if (args[i].equals("--gameDir")) gameDir = args[i + 1];
        }
        // Run by hand without a folder, it leaves no log where it was started.
        if (java.util.Arrays.asList(args).contains("--gameDir")) {
            java.io.File logs = new java.io.File(gameDir, "logs");
            logs.mkdirs();
            log = new java.io.PrintStream(new java.io.FileOutputStream(new java.io.File(logs, "latest.log")), true, "UTF-8");
        }
        say("[main/INFO]: Setting user: " + user);
        say("[Render thread/INFO]: Backend library: LWJGL version 3.3.3-devworld");
        say("[Render thread/INFO]: devworld game " + version + " running");
        // A test makes the game crash by leaving the crash's text in its folder.
        java.io.File crash = new java.io.File(gameDir, "devworld-crash.txt");
        if (crash.isFile()) {
            for (String line : java.nio.file.Files.readAllLines(crash.toPath())) System.err.println(line);
            System.err.flush();
            System.exit(1);
        }
        // A test plays the player through a file it renames into the folder:
        // "devworld-world.txt" names the world to enter, and a port on its
        // second line opens the world to the local network there. The game
        // stays until the launcher stops it: a minute at most in its menu,
        // three after a step (what follows one takes long on a loaded machine).
        java.io.File ask = new java.io.File(gameDir, "devworld-world.txt");
        int done = 0;
        for (long until = System.currentTimeMillis() + 60000; System.currentTimeMillis() < until; Thread.sleep(100)) {
            if (done == 2 || !ask.isFile()) continue;
            java.util.List<String> lines = java.nio.file.Files.readAllLines(ask.toPath(), java.nio.charset.StandardCharsets.UTF_8);
            if (done == 0 && lines.size() > 0) {
                done = 1;
                until = System.currentTimeMillis() + 180000;
                new java.io.File(new java.io.File(gameDir, "saves"), lines.get(0).trim()).mkdirs();
                say("[Server thread/INFO]: Starting integrated minecraft server version " + version);
                say("[Server thread/INFO]: Preparing level \"" + lines.get(0).trim() + "\"");
            }
            if (done == 1 && lines.size() > 1) {
                done = 2;
                until = System.currentTimeMillis() + 180000;
                say("[Server thread/INFO]: Started serving on " + lines.get(1).trim());
                say("[Render thread/INFO]: [System] [CHAT] Local game hosted on port " + lines.get(1).trim());
            }
        }
        say("[Render thread/INFO]: Stopping!");
    }
}
"""

_lock = threading.Lock()
_building = {}
_cache = {}


def _cache_dir():
    # A test run's worlds (and the run's first step, which builds the files)
    # share its temporary folder.
    d = os.path.join(tempfile.gettempdir(), f"devworld-cache-{os.getuid()}")
    os.makedirs(d, exist_ok=True)
    return d


def _built_once(name, build):
    """The bytes of a file build(work, out) makes once per machine, kept in the world's cache folder."""
    # One lock per file: the runtime's link takes long on a loaded machine,
    # and the game jar a version file needs must not wait behind it.
    with _lock:
        if name in _cache:
            return _cache[name]
        mine = _building.setdefault(name, threading.Lock())
    with mine:
        if name in _cache:
            return _cache[name]
        out = os.path.join(_cache_dir(), name)
        if not os.path.exists(out):
            # Worlds of tests running side by side build the same file: each
            # writes a name of its own and the complete file is renamed in.
            work = tempfile.mkdtemp(dir=_cache_dir())
            tmp = f"{out}.{os.getpid()}.tmp"
            try:
                build(work, tmp)
                os.replace(tmp, out)
            finally:
                shutil.rmtree(work, ignore_errors=True)
                if os.path.exists(tmp):
                    os.remove(tmp)
        with open(out, "rb") as f:
            _cache[name] = f.read()
        return _cache[name]


def _jar_builder(source, class_name, manifest):
    """A build(work, out) for _built_once: the one class of source compiled into a jar with the manifest's text."""
    path = class_name.replace(".", "/")

    def build(work, out):
        src = os.path.join(work, path + ".java")
        os.makedirs(os.path.dirname(src))
        with open(src, "w") as f:
            f.write(source)
        subprocess.run(["javac", "--release", "8", "-nowarn", "-d", work, src], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr(_stored("META-INF/MANIFEST.MF"), manifest)
            with open(os.path.join(work, path + ".class"), "rb") as f:
                z.writestr(_stored(path + ".class"), f.read())
    return build


def game_jar():
    """The tiny game jar, compiled once per machine (per text of its source)."""
    return _built_once(f"client-{hashlib.sha1(GAME_SOURCE.encode()).hexdigest()[:10]}.jar", _jar_builder(
        GAME_SOURCE, "net.minecraft.client.main.Main",
        "Manifest-Version: 1.0\nMain-Class: net.minecraft.client.main.Main\n"))


def _stored(name):
    # A fixed time stamp: the same bytes (and so the same hash) on every call.
    return zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))


def library_jar():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr(_stored("META-INF/MANIFEST.MF"), "Manifest-Version: 1.0\n")
        z.writestr(_stored("devworld/lib.txt"), "a library of the development world\n")
    return buf.getvalue()


def sha1(data):
    return hashlib.sha1(data).hexdigest()


ASSETS = {"minecraft/lang/ru_ru.json": b'{"menu.singleplayer": "\\u041e\\u0434\\u0438\\u043d\\u043e\\u0447\\u043d\\u0430\\u044f"}',
          "icons/icon_16x16.png": blob("icon16", 256)}


def asset_index():
    return {"objects": {name: {"hash": sha1(data), "size": len(data)} for name, data in ASSETS.items()}}


def version_json(world, vid, vtype, released):
    jar, lib = game_jar(), library_jar()
    index = json.dumps(asset_index()).encode()
    base = world.base + "/mojang"
    return {
        "id": vid, "type": vtype, "time": released, "releaseTime": released, "mainClass": "net.minecraft.client.main.Main",
        "minimumLauncherVersion": 21, "complianceLevel": 1, "assets": vid, "javaVersion": {
            "component": "java-runtime-delta", "majorVersion": 17},
        "assetIndex": {"id": vid, "sha1": sha1(index), "size": len(index), "totalSize": sum(map(len, ASSETS.values())),
                       "url": f"{base}/piston-meta/v1/packages/{sha1(index)}/{vid}.json"},
        "downloads": {"client": {"sha1": sha1(jar), "size": len(jar),
                                 "url": f"{base}/piston-data/v1/objects/{sha1(jar)}/client.jar"}},
        "libraries": [{"name": "dev.world:devlib:1.0", "downloads": {"artifact": {
            "path": "dev/world/devlib/1.0/devlib-1.0.jar", "sha1": sha1(lib), "size": len(lib),
            "url": f"{base}/libraries/dev/world/devlib/1.0/devlib-1.0.jar"}}}],
        "arguments": {
            "game": ["--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir", "${game_directory}",
                     "--assetsDir", "${assets_root}", "--assetIndex", "${assets_index_name}", "--uuid", "${auth_uuid}",
                     "--accessToken", "${auth_access_token}", "--userType", "${user_type}", "--versionType",
                     "${version_type}"],
            "jvm": ["-Djava.library.path=${natives_directory}", "-cp", "${classpath}"]},
        "logging": {},
    }


def manifest(world):
    out = {"latest": {"release": VERSIONS[0][0], "snapshot": VERSIONS[0][0]}, "versions": []}
    for vid, vtype, released in VERSIONS:
        data = json.dumps(version_json(world, vid, vtype, released)).encode()
        out["versions"].append({"id": vid, "type": vtype, "time": released, "releaseTime": released,
                                "sha1": sha1(data), "complianceLevel": 1,
                                "url": f"{world.base}/mojang/piston-meta/v1/packages/{sha1(data)}/{vid}.json"})
    return out


def _public(world):
    return getattr(world, "public", False)


# ---------------------------------------------------------------- loaders

def meta_component(world, vid):
    """The loader metadata's component for one of the world's versions (the meta server's shape: the main jar,
    the libraries and the asset index of the version file above), or None for any other version."""
    for v, vtype, released in VERSIONS:
        if v != vid:
            continue
        full = version_json(world, v, vtype, released)
        client = full["downloads"]["client"]
        return {"formatVersion": 1, "uid": "net.minecraft", "name": "Minecraft", "version": v, "type": vtype,
                "order": -2, "releaseTime": released, "mainClass": full["mainClass"],
                "mainJar": {"name": f"com.mojang:minecraft:{v}:client", "downloads": {"artifact": client}},
                "assetIndex": full["assetIndex"], "compatibleJavaMajors": [full["javaVersion"]["majorVersion"]],
                "compatibleJavaName": full["javaVersion"]["component"],
                "libraries": [{"name": lib["name"], "downloads": lib["downloads"]} for lib in full["libraries"]],
                "minecraftArguments": " ".join(a for a in full["arguments"]["game"]), "requires": []}
    return None


FABRIC_MAVEN = "https://maven.fabricmc.net"

KNOT_SOURCE = r"""
package net.fabricmc.loader.impl.launch.knot;

public class KnotClient {
    public static void main(String[] args) throws Exception {
        System.out.println("[main/INFO]: Loading Minecraft with Fabric Loader (devworld)");
        Class.forName("net.minecraft.client.main.Main").getMethod("main", String[].class).invoke(null, (Object) args);
    }
}
"""


def loader_jar():
    """A tiny Fabric loader: its launch class says so and runs the game's main class."""
    return _built_once(f"fabric-loader-{hashlib.sha1(KNOT_SOURCE.encode()).hexdigest()[:10]}.jar", _jar_builder(
        KNOT_SOURCE, "net.fabricmc.loader.impl.launch.knot.KnotClient", "Manifest-Version: 1.0\n"))


@route("GET", r"/fabric-maven/([A-Za-z0-9._/+-]+\.jar)")
def fabric_maven(world, req, path):
    """The loader's repository for what its metadata names: the loader jar itself, and a small jar for every other
    library (the metadata gives no digests for them)."""
    if not _public(world) or ".." in path:
        return None
    name = path.rsplit("/", 1)[-1]
    data = loader_jar() if name.startswith("fabric-loader-") else library_jar()
    return reply(200, data, "application/java-archive")


@route("GET", r"/mojang/piston-meta/mc/game/version_manifest(?:_v2)?\.json")
def mj_manifest(world, req):
    return _public(world) and manifest(world) or None


@route("GET", r"/mojang/piston-meta/v1/packages/([0-9a-f]+)/([^/]+)\.json")
def mj_package(world, req, digest, name):
    if not _public(world):
        return None
    for vid, vtype, released in VERSIONS:
        if name == vid:
            v = version_json(world, vid, vtype, released)
            if sha1(json.dumps(v).encode()) == digest:
                return reply(200, json.dumps(v).encode())
            index = json.dumps(asset_index()).encode()
            if sha1(index) == digest:
                return reply(200, index)
    return None


@route("GET", r"/mojang/piston-data/v1/objects/([0-9a-f]+)/client\.jar")
def mj_client(world, req, digest):
    jar = game_jar() if _public(world) else b""
    return reply(200, jar, "application/java-archive") if jar and sha1(jar) == digest else None


@route("GET", r"/mojang/libraries/dev/world/devlib/1\.0/devlib-1\.0\.jar")
def mj_library(world, req):
    return _public(world) and reply(200, library_jar(), "application/java-archive") or None


@route("GET", r"/mojang/resources/([0-9a-f]{2})/([0-9a-f]+)")
def mj_asset(world, req, prefix, digest):
    for data in ASSETS.values():
        if _public(world) and sha1(data) == digest:
            return reply(200, data, "application/octet-stream")
    return None


# ---------------------------------------------------------------- Adoptium

def _build_runtime(work, out):
    image = os.path.join(work, "jdk-devworld-jre")
    # java.instrument: a launch through the maker's account loads its
    # authentication agent (-javaagent).
    subprocess.run(["jlink", "--add-modules", "java.base,java.logging,java.instrument", "--strip-debug",
                    "--no-header-files",
                    "--no-man-pages", "--output", image], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with tarfile.open(out, "w:gz") as t:
        t.add(image, arcname="jdk-devworld-jre")


def runtime_archive():
    """A small Java runtime (java.base and what a game jar and an agent need) linked from the machine's JDK, as a tar.gz."""
    return _built_once("jre-agent.tar.gz", _build_runtime)


def prebuild():
    """Everything the world builds from the machine's JDK, made now: a request that waited for the runtime's link
    ran into its client's time-out on a loaded machine."""
    for build in (game_jar, loader_jar, runtime_archive):
        build()


async def _off_loop(build):
    # A build started by a request runs beside the loop: every other request and socket of the world goes on.
    return await asyncio.get_running_loop().run_in_executor(None, build)


@route("GET", r"/adoptium/v3/info/available_releases")
def ad_releases(world, req):
    return {"available_lts_releases": [8, 11, 17, 21], "available_releases": [8, 11, 17, 21],
            "most_recent_lts": 21, "most_recent_feature_release": 21}


@route("GET", r"/adoptium/v3/assets/latest/(\d+)/hotspot")
async def ad_assets(world, req, major):
    data = await _off_loop(runtime_archive)
    return [{"binary": {"os": "linux", "architecture": "x64", "image_type": "jre", "package": {
        "checksum": hashlib.sha256(data).hexdigest(), "name": f"OpenJDK{major}U-jre_x64_linux_devworld.tar.gz",
        "size": len(data), "link": f"{world.base}/adoptium/v3/binary/latest/{major}/ga/linux/x64/jre/hotspot/normal/eclipse"}},
        "release_name": f"jdk-{major}-devworld", "version": {"major": int(major)}}]


@route("GET", r"/adoptium/v3/binary/latest/(\d+)/ga/linux/x64/jre/hotspot/normal/eclipse")
async def ad_binary(world, req, major):
    return reply(200, await _off_loop(runtime_archive), "application/gzip")
