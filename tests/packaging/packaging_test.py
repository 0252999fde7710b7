#!/usr/bin/env python3
"""The launcher as an installed desktop program.

InstallRules: `cmake --install` with DESTDIR and a prefix puts every file
under them, and the installed desktop entry and metadata pass the
freedesktop validators. Packages: the .deb and the .rpm hold those files,
their maintainer scripts and dependencies that cover every library the
executable needs. EndToEnd (root, in a private mount and network
namespace, under the tests' display): the .deb installed with dpkg into a
scratch root, a copy-on-write view of this system, whose launcher runs
its console, opens "kestrova" links that xdg-open hands it, and updates
itself to a signed package of the next version from a loopback release
server.

The environment names the tree: KX_SOURCE_DIR, KX_BUILD_DIR and
KX_TEST_PACKAGES (what tests/packaging/build_packages.sh made).
"""
import http.server
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

APP_ID = "com.kestrova.launcher"
EXE = "KestrovaLauncher"
LINK = "kestrova://chat/open/5"
ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256, 512]
BUILD = os.environ.get("KX_BUILD_DIR", "")
PACKAGES = os.environ.get("KX_TEST_PACKAGES", "")
# Long enough for a start under a loaded machine; every wait ends as soon
# as what it waits for happens.
LIMIT = int(os.environ.get("KX_TEST_LIMIT", "120"))


def run(cmd, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", LIMIT)
    return subprocess.run(cmd, **kw)


def must(cmd, **kw):
    r = run(cmd, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{cmd} exited {r.returncode}:\n{r.stdout}\n{r.stderr}")
    return r.stdout


def wait_until(what, fn, limit=LIMIT):
    end = time.monotonic() + limit
    while True:
        got = fn()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def process_gone(pid):
    """Exited: no such process, or one nobody has reaped yet."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def desktop_entry(path):
    keys = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if "=" in line and not line.startswith("#"):
                k, v = line.split("=", 1)
                keys[k] = v
    return keys


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


def expected_files(prefix):
    files = [f"{prefix}/bin/{EXE}", f"{prefix}/share/applications/{APP_ID}.desktop",
             f"{prefix}/share/metainfo/{APP_ID}.metainfo.xml",
             f"{prefix}/share/icons/hicolor/scalable/apps/{APP_ID}.svg"]
    files += [f"{prefix}/share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png" for s in ICON_SIZES]
    return files


def packages(kind, which="current"):
    d = os.path.join(PACKAGES, which)
    found = [os.path.join(d, n) for n in sorted(os.listdir(d)) if n.endswith("." + kind)]
    if len(found) != 1:
        raise AssertionError(f"want one .{kind} in {d}, have {found}")
    return found[0]


def versions():
    with open(os.path.join(PACKAGES, "versions.json")) as f:
        return json.load(f)


def needed(elf):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", must(["readelf", "-d", elf]))


def ldd_paths(elf):
    out = must(["ldd", elf])
    if "not found" in out:
        raise AssertionError(f"ldd {elf}: a library is missing:\n{out}")
    return sorted(set(re.findall(r"=> (/\S+)", out)))


def owning_packages(paths):
    """The installed package that holds each path, trying the names a
    merged /usr gives the same file; one dpkg query for all of them."""
    names = {}
    for path in paths:
        real = os.path.realpath(path)
        tries = [path, real] + [p[4:] if p.startswith("/usr/") else "/usr" + p for p in (path, real)]
        names[path] = tries
    r = run(["dpkg", "-S"] + sorted({t for ts in names.values() for t in ts}))
    holder = {}
    for line in r.stdout.splitlines():
        pkgs, _, file = line.partition(": ")
        if file and not pkgs.startswith("diversion"):
            holder.setdefault(file, pkgs.split(",")[0].split(":")[0].strip())
    owners = {}
    for path, tries in names.items():
        found = next((holder[t] for t in tries if t in holder), None)
        if not found:
            raise AssertionError(f"no installed package holds {path}")
        owners[path] = found
    return owners


def depends_names(field):
    """Package names of a Depends field, every alternative included."""
    names = set()
    for clause in field.split(","):
        for alt in clause.split("|"):
            alt = alt.strip()
            if alt:
                names.add(re.split(r"[\s(:]", alt, maxsplit=1)[0])
    return names


def dependency_closure(direct):
    """Every installed package the direct dependencies bring, through the
    installed packages' own Depends, Pre-Depends and Provides."""
    out = must(["dpkg-query", "-W", "-f", "${Package}\t${Depends}, ${Pre-Depends}\t${Provides}\n"])
    deps, provided_by = {}, {}
    for line in out.splitlines():
        name, d, prov = (line.split("\t") + ["", ""])[:3]
        deps[name] = depends_names(d)
        for p in depends_names(prov):
            provided_by.setdefault(p, set()).add(name)
    seen, todo = set(), list(direct)
    while todo:
        n = todo.pop()
        for real in {n} | provided_by.get(n, set()):
            if real in seen:
                continue
            seen.add(real)
            todo.extend(deps.get(real, ()))
    return seen


class InstallRules(unittest.TestCase):
    def test_install_honours_destdir_and_prefix_and_validates(self):
        dest = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, dest)
        prefix = "/opt/kestrova"
        must(["cmake", "--install", BUILD, "--prefix", prefix, "--component", "launcher", "--strip"],
             env=dict(os.environ, DESTDIR=dest))
        root = dest + prefix
        installed = sorted(os.path.join(d, n)[len(dest):] for d, _, ns in os.walk(dest) for n in ns)
        self.assertEqual(installed, sorted(expected_files(prefix)))
        self.assertTrue(os.access(f"{root}/bin/{EXE}", os.X_OK))
        # Stripped where it was installed, and still runs.
        self.assertNotIn(".symtab", must(["readelf", "-S", f"{root}/bin/{EXE}"]))
        r = run([f"{root}/bin/{EXE}", "-console"], input="exit\n", env=dict(os.environ, HOME=dest))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for s in ICON_SIZES:
            self.assertEqual(png_size(f"{root}/share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png"), (s, s))

        entry = f"{root}/share/applications/{APP_ID}.desktop"
        r = run(["desktop-file-validate", entry])
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        keys = desktop_entry(entry)
        self.assertEqual(keys["Exec"].split()[0], EXE)
        self.assertIn("%u", keys["Exec"].split()[1:])
        self.assertEqual(keys["MimeType"], "x-scheme-handler/kestrova;")
        self.assertEqual(keys["Icon"], APP_ID)
        self.assertIn("Game", keys["Categories"].split(";"))

        metainfo = f"{root}/share/metainfo/{APP_ID}.metainfo.xml"
        r = run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # The whole tree: the metadata's desktop entry and icon as installed.
        r = run(["appstreamcli", "validate-tree", "--no-net", root])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(metainfo, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(f'<release version="{versions()["current"]}"', text)
        self.assertIn('xml:lang="ru"', text)


class Packages(unittest.TestCase):
    def test_deb_holds_the_files_scripts_and_dependencies(self):
        deb = packages("deb")
        v = versions()["current"]
        self.assertEqual(must(["dpkg-deb", "-f", deb, "Package"]).strip(), "kestrova-launcher")
        self.assertEqual(must(["dpkg-deb", "-f", deb, "Version"]).strip(), v)
        listing = must(["dpkg-deb", "-c", deb]).splitlines()
        files = {l.split()[-1][1:]: l.split()[0] for l in listing if not l.startswith("d")}
        self.assertEqual(sorted(files), sorted(expected_files("/usr")))
        self.assertEqual(files[f"/usr/bin/{EXE}"], "-rwxr-xr-x")
        for script in ("postinst", "postrm"):
            text = must(["dpkg-deb", "-I", deb, script])
            self.assertIn("update-desktop-database", text)
            self.assertIn("gtk-update-icon-cache", text)

        direct = depends_names(must(["dpkg-deb", "-f", deb, "Depends"]))
        # The web view's H.264 decoder, which no library of the launcher
        # names: without it a broadcast shows no picture.
        self.assertIn("gstreamer1.0-libav", direct)
        closure = dependency_closure(direct)
        unpacked = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, unpacked)
        must(["dpkg-deb", "-x", deb, unpacked])
        exe = f"{unpacked}/usr/bin/{EXE}"
        # Every library the executable names is a declared dependency's own.
        paths = ldd_paths(exe)
        owners = owning_packages(paths)
        by_name = {os.path.basename(p): p for p in paths}
        for lib in needed(exe):
            if lib.startswith("ld-linux"):
                continue
            self.assertIn(owners[by_name[lib]], direct, lib)
        # And every library it loads with them comes with the declared ones.
        for path in paths:
            self.assertIn(owners[path], closure, path)

    def test_rpm_holds_the_files_scripts_and_requirements(self):
        rpm = packages("rpm")
        v = versions()["current"]
        self.assertEqual(must(["rpm", "-qp", "--qf", "%{NAME} %{VERSION}", rpm]), f"kestrova-launcher {v}")
        files = must(["rpm", "-qpl", rpm]).splitlines()
        self.assertEqual(sorted(files), sorted(expected_files("/usr")))
        scripts = must(["rpm", "-qp", "--scripts", rpm])
        for part in ("postinstall", "postuninstall"):
            section = scripts.split(f"{part} scriptlet", 1)[1].split("scriptlet", 1)[0]
            self.assertIn("update-desktop-database", section)
            self.assertIn("gtk-update-icon-cache", section)
        requires = set(must(["rpm", "-qp", "--requires", rpm]).split("\n"))
        unpacked = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, unpacked)
        must(["dpkg-deb", "-x", packages("deb"), unpacked])
        for lib in needed(f"{unpacked}/usr/bin/{EXE}"):
            if lib.startswith("ld-linux"):
                continue
            self.assertIn(f"{lib}()(64bit)", requires)
        # The library the launcher opens only with its first web view.
        self.assertIn("libwebkit2gtk-4.1.so.0()(64bit)", requires)
        self.assertIn("(gstreamer1-plugin-libav or gstreamer1-plugin-openh264 or gstreamer-plugins-libav)", requires)


class Output:
    """A program's lines as they come."""

    def __init__(self, stream):
        self.lines = []
        self.cv = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            with self.cv:
                self.lines.append(line.rstrip("\n"))
                self.cv.notify_all()

    def count(self, part):
        with self.cv:
            return sum(part in l for l in self.lines)

    def wait(self, part, after="", times=1, limit=LIMIT):
        """Waits until part has appeared `times` times after the first
        line holding `after`."""
        def seen():
            start = 0
            if after:
                start = next((i for i, l in enumerate(self.lines) if after in l), None)
                if start is None:
                    return False
            return sum(part in l for l in self.lines[start:]) >= times
        with self.cv:
            if not self.cv.wait_for(seen, limit):
                raise AssertionError(f"no {part!r} after {after!r}; the launcher wrote:\n" + self.text())

    def text(self):
        return "\n".join(self.lines)


class ReleaseServer(http.server.ThreadingHTTPServer):
    """The maker's release API on loopback: the latest release with one
    package, and the package itself; everything else is 404."""

    daemon_threads = True

    def __init__(self, latest, files):
        self.latest, self.files, self.requests = latest, files, []
        super().__init__(("127.0.0.1", 0), ReleaseHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def url(self, path=""):
        return f"http://127.0.0.1:{self.server_address[1]}{path}"


class ReleaseHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _send(self, status, body, kind="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.server.requests.append(("GET", self.path))
        path = self.path.split("?", 1)[0]
        if path == "/updates/latest":
            return self._send(200, json.dumps(self.server.latest).encode())
        if path in self.server.files:
            with open(self.server.files[path], "rb") as f:
                return self._send(200, f.read(), "application/octet-stream")
        self._send(404, b'{"status":false}')

    def do_POST(self):
        self.server.requests.append(("POST", self.path))
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        self._send(404, b'{"status":false}')


class EndToEnd(unittest.TestCase):
    """Runs as root inside `unshare --mount --net` under the display wrapper."""

    def setUp(self):
        must(["ip", "link", "set", "lo", "up"])
        self.procs, self.envs = [], []
        self.scratch = tempfile.mkdtemp()
        self.root = f"{self.scratch}/root"
        for d in ("upper", "work", "root"):
            os.mkdir(f"{self.scratch}/{d}")
        # A copy-on-write view of this system: what dpkg and the launcher
        # change lands in the scratch folder, the system stays as it was.
        must(["mount", "-t", "overlay", "overlay", "-o",
              f"lowerdir=/,upperdir={self.scratch}/upper,workdir={self.scratch}/work", self.root])
        for d in ("/proc", "/sys", "/dev", "/tmp"):
            must(["mount", "--rbind", d, self.root + d])
        self.addCleanup(self._unmount)
        must(["dpkg", f"--root={self.root}", "-i", packages("deb")])
        self.home = f"{self.scratch}/home"
        os.makedirs(self.root + self.home)

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        # A launcher that a launcher of this test started (the restart after
        # an update) and that a failed test left running.
        for env in self.envs:
            c = self.control(env)
            if c and not process_gone(c["pid"]) and os.path.realpath(f"/proc/{c['pid']}/root") == os.path.realpath(self.root):
                os.kill(c["pid"], 9)

    def _unmount(self):
        run(["umount", "-R", "-l", self.root])
        # The scratch root held this system's /dev, /tmp and the rest: only
        # once none of it is mounted there is the folder the test's own.
        if not any(os.path.ismount(self.root + d) for d in ("", "/proc", "/sys", "/dev", "/tmp")):
            shutil.rmtree(self.scratch, ignore_errors=True)

    def env(self, **extra):
        env = {
            "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": self.home,
            "TMPDIR": self.scratch,
            "LANG": "C.UTF-8",
        }
        for k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
            if k in os.environ:
                env[k] = os.environ[k]
        env.update(extra)
        return env

    def qa_env(self, name, **extra):
        data = f"{self.scratch}/{name}"
        qa = {"KESTROVA_QA": "1", "KESTROVA_QA_INSTANCE": f"{name}{os.getpid()}",
              "KESTROVA_DATA_DIR": f"{data}/data", "KESTROVA_INSTANCES_DIR": f"{data}/games",
              "KESTROVA_QA_CONTROL_FILE": f"{data}/control.json", "KESTROVA_QA_CONTROL_TOKEN": "t0ken",
              "VELKAPI_URL": "http://127.0.0.1:9", "KESTROVA_MONITORING_URL": "http://127.0.0.1:9"}
        qa.update(extra)
        env = self.env(**qa)
        self.envs.append(env)
        return env

    def chroot(self, *cmd):
        return ["chroot", self.root, *cmd]

    def start(self, env, *args):
        p = subprocess.Popen(self.chroot(f"/usr/bin/{EXE}", *args), env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.procs.append(p)
        return p, Output(p.stdout)

    def control(self, env):
        """The QA control file of the launcher now running: pid and port."""
        path = env["KESTROVA_QA_CONTROL_FILE"]
        try:
            with open(path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def qa_call(self, env, method, path, c=None):
        c = c or self.control(env)
        req = urllib.request.Request(f"http://127.0.0.1:{c['port']}{path}", method=method,
                                     headers={"X-QA-Token": env["KESTROVA_QA_CONTROL_TOKEN"]})
        with urllib.request.urlopen(req, timeout=LIMIT) as r:
            return json.load(r)

    def quit(self, env, proc, c=None):
        self.qa_call(env, "POST", "/quit", c)
        self.assertEqual(proc.wait(LIMIT), 0)

    def test_console_runs_help_and_exit(self):
        r = run(self.chroot(f"/usr/bin/{EXE}", "-console"), input="help\nexit\n", env=self.env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for part in ("Команды:", "exit | quit", "config-path", "listmodpacks"):
            self.assertIn(part, r.stdout)

    def test_desktop_session_opens_kestrova_links_in_the_running_launcher(self):
        # The package's scripts told the desktop which program opens the scheme.
        with open(f"{self.root}/usr/share/applications/mimeinfo.cache", encoding="utf-8") as f:
            cache = f.read()
        self.assertIn(f"x-scheme-handler/kestrova={APP_ID}.desktop;", cache)
        env = self.qa_env("links")
        proc, out = self.start(env)
        out.wait("qaharness: управление")
        # A second start writes the control file too, before it hands over.
        control = self.control(env)
        # The package carries the version the launcher reports about itself.
        self.assertEqual(self.qa_call(env, "GET", "/health", control)["version"], versions()["current"])

        # The window's class is the one the desktop entry names, so the
        # desktop groups the window with its entry.
        entry = desktop_entry(f"{self.root}/usr/share/applications/{APP_ID}.desktop")
        # xdotool walks the whole window tree, and a window that goes away
        # during the walk ends it with BadWindow: the tree is read again.
        def main_window():
            r = run(["xdotool", "search", "--all", "--pid", str(proc.pid), "--name", "^Kestrova$"], env=self.env())
            return r.stdout.split()[0] if r.returncode == 0 and r.stdout.split() else None
        window = wait_until("the launcher's window", main_window)
        wm_class = re.findall(r'"([^"]*)"', must(["xprop", "-id", window, "WM_CLASS"], env=self.env()))
        self.assertEqual(wm_class[1], entry["StartupWMClass"])

        # What the running launcher loaded, WebKit included, comes with
        # the package's declared dependencies.
        direct = depends_names(must(["dpkg-deb", "-f", packages("deb"), "Depends"]))
        closure = dependency_closure(direct)
        with open(f"/proc/{proc.pid}/maps") as f:
            maps = f.read()
        libs = sorted({m[len(self.root):] if m.startswith(self.root) else m
                       for m in re.findall(r"(/\S+\.so[.\d]*)$", maps, re.M)})
        self.assertTrue(any("libwebkit2gtk-4.1" in l for l in libs), libs)
        # The GStreamer module the launcher writes out at start is its own.
        libs = [l for l in libs if not l.startswith(self.scratch) and "/kestrova-launcher" not in l]
        for lib, owner in owning_packages(libs).items():
            self.assertIn(owner, closure, lib)

        xdg = f"{self.scratch}/xdg"
        for d in ("data", "config", "config-dirs"):
            os.makedirs(f"{self.root}{xdg}/{d}")
        session = dict(env, XDG_DATA_HOME=f"{xdg}/data", XDG_CONFIG_HOME=f"{xdg}/config",
                       XDG_CONFIG_DIRS=f"{xdg}/config-dirs", XDG_DATA_DIRS="/usr/share")
        received = f"deeplink: received: {LINK}"
        # xdg-open's own look-up, and GNOME's, which hands the link to gio.
        for n, desktop in enumerate(["", "GNOME"], start=1):
            with self.subTest(desktop=desktop or "generic"):
                e = dict(session)
                if desktop:
                    e["XDG_CURRENT_DESKTOP"] = desktop
                r = run(self.chroot("xdg-open", LINK), env=e)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                out.wait(received, times=n)
        self.assertIsNone(proc.poll())
        self.quit(env, proc, control)

    def serve_next_release(self, signature=None):
        """The loopback release API offering the next version's .deb, and
        the launcher's environment against it (the test key in QA mode)."""
        v = versions()
        deb = packages("deb", "next")
        with open(deb + ".artifact.json") as f:
            artifact = json.load(f)
        if signature:
            artifact["signature"] = signature
        name = os.path.basename(deb)
        server = ReleaseServer(None, {f"/files/{name}": deb})
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        artifact["url"] = server.url(f"/files/{name}")
        server.latest = {"status": True, "releaseId": "r-next", "version": v["next"], "channel": "stable",
                         "platform": "linux", "architecture": "amd64", "artifacts": [artifact]}
        with open(f"{PACKAGES}/release-key.pub") as f:
            pub = f.read().strip()
        # The launcher runs in a copy-on-write view of the system: it may use the package tools there.
        env = self.qa_env("update", VELKAPI_URL=server.url(), KESTROVA_QA_ALLOW_HTTP="1",
                          KESTROVA_QA_RELEASE_PUBKEY=pub, KESTROVA_QA_PACKAGE_INSTALL="1")
        return server, env, f"/files/{name}"

    def installed_version(self):
        return must(["dpkg-query", f"--admindir={self.root}/var/lib/dpkg", "-W", "-f", "${Version}",
                     "kestrova-launcher"])

    def test_self_update_refuses_a_package_signed_with_another_key(self):
        # The same package, signed the same way with a key the launcher does not know.
        other = f"{self.scratch}/other.pem"
        must(["openssl", "genpkey", "-algorithm", "ed25519", "-out", other])
        copy = f"{self.scratch}/{os.path.basename(packages('deb', 'next'))}"
        shutil.copy(packages("deb", "next"), copy)
        must(["bash", f"{os.environ['KX_SOURCE_DIR']}/packaging/sign-package.sh", other, versions()["next"], copy])
        with open(copy + ".sig") as f:
            server, env, path = self.serve_next_release(f.read().strip())
        launcher, out = self.start(env)
        out.wait("silent download failed")
        self.assertIn("не сходится ни с одним ключом", out.text())
        # Refused before a byte of it was fetched, and nothing installed.
        self.assertNotIn(("GET", path), server.requests)
        self.assertEqual(self.installed_version(), versions()["current"])
        self.quit(env, launcher)

    def test_self_update_installs_the_signed_next_package_and_restarts_it(self):
        v = versions()
        server, env, path = self.serve_next_release()
        name = os.path.basename(path)
        exe = f"{self.root}/usr/bin/{EXE}"
        before = os.stat(exe).st_ino

        # The background pass finds the release, downloads the package and
        # checks its signature; it waits for the next start.
        first, out = self.start(env)
        out.wait("update downloaded silently to")
        self.assertIn(("GET", f"/files/{name}"), server.requests)
        self.quit(env, first)
        old_pid = self.control(env)["pid"]

        # The next start installs it with the system's package tool and
        # starts the installed program.
        second, out = self.start(env)
        out.wait("launcher: pending update applied on startup")
        self.assertEqual(second.wait(LIMIT), 0)
        self.assertIn("launcher update: deb package installed via apt-get", out.text())
        self.assertEqual(self.installed_version(), v["next"])
        self.assertNotEqual(os.stat(exe).st_ino, before)

        # The restarted launcher runs the executable the new package put in place.
        # It writes to the output the launcher that started it had.
        try:
            c = wait_until("the restarted launcher's control file",
                           lambda: (c := self.control(env)) and c["pid"] not in (old_pid, second.pid) and c)
        except AssertionError:
            raise AssertionError(f"no control file came from a restarted launcher (it holds {self.control(env)}); "
                                 "the launchers wrote:\n" + out.text())
        new_pid = c["pid"]
        self.assertEqual(os.stat(f"/proc/{new_pid}/exe").st_ino, os.stat(exe).st_ino)
        # Its page came up; a quit asked for before the window has started
        # would go unheard.
        wait_until("the restarted launcher's page", lambda: self.qa_call(env, "GET", "/health")["dom_ready"])
        self.qa_call(env, "POST", "/quit")
        try:
            wait_until("the restarted launcher's exit", lambda: process_gone(new_pid))
        except AssertionError:
            raise AssertionError("the restarted launcher did not exit; it wrote:\n" + out.text())


if __name__ == "__main__":
    unittest.main()
