# Hosting: the hosted server's REST reads and actions, and its console as
# the panel node's daemon speaks it: JSON messages {"event", "args"} over a
# WebSocket, opened with an "auth" message carrying the token the API gave.
import json
import re
import time
import uuid

import websockets

from routes import multipart, route
from wire import reply

CONSOLE = re.compile(r"^/api/hosting/servers/([^/]+)/console-ws$")


def is_console(path):
    m = CONSOLE.match(path)
    return m.group(1) if m else None


def server_route(method, pattern):
    """A route on one of the caller's hosted servers (the pattern's first group is its id): the handler gets the
    server's record after the id; another's server or none answers 404, as the panel does."""
    def add(fn):
        def on_own_server(world, req, sid, *rest):
            h = world.hosted.get(sid)
            if not h or not req.user or h["owner"] != req.user["id"]:
                return None
            return fn(world, req, h, sid, *rest)
        return route(method, pattern, auth=True)(on_own_server)
    return add


@server_route("GET", r"/api/hosting/servers/([^/]+)/console")
def console_access(world, req, h, sid):
    token = f"console-{sid}-{world.new_id()}"
    world.console_tokens = getattr(world, "console_tokens", {})
    world.console_tokens[token] = sid
    ws = world.base.replace("http://", "ws://", 1)
    return {"status": True, "socket": f"{ws}/api/hosting/servers/{sid}/console-ws", "token": token}


@server_route("GET", r"/api/hosting/servers/([^/]+)/(status|resources|metrics)")
def hosted_status(world, req, h, sid, what):
    running = h["status"] == "running"
    res = {"state": h["status"], "memory_bytes": 1_800_000_000 if running else 0,
           "memory_limit_bytes": h["ram_mb"] << 20, "cpu_absolute": 23.5 if running else 0.0,
           "disk_bytes": sum(len(d) for d in h["files"].values()), "uptime": 3_600_000 if running else 0}
    out = {"status": True, "state": h["status"], "resources": res}
    if what == "metrics":
        now = world.now()
        # An hour of one-minute points; a stopped server draws a flat line.
        out["points"] = [{"t": now - (59 - i) * 60, "cpu": (20 + (i * 7) % 30) if running else 0,
                          "memory_mb": (1500 + (i * 13) % 400) if running else 0, "players": (i // 6) if running else 0}
                         for i in range(60)]
    return out


@server_route("POST", r"/api/hosting/servers/([^/]+)/(power|command)")
def hosted_action(world, req, h, sid, what):
    b = req.json()
    if what == "power":
        h["status"] = {"start": "running", "stop": "offline", "restart": "running", "kill": "offline"}.get(
            b.get("action") or b.get("signal"), h["status"])
        push(world, sid, "status", h["status"])
    else:
        h["console"].append("> " + str(b.get("command", "")))
    return {"status": True}


def _send(conn, event, *args):
    return conn.send(json.dumps({"event": event, "args": list(args)}))


async def console(world, conn, sid):
    h = world.hosted.get(sid)
    authed = False
    consoles(world).setdefault(sid, set()).add(conn)
    try:
        async for frame in conn:
            try:
                m = json.loads(frame)
            except ValueError:
                continue
            event, args = m.get("event", ""), m.get("args") or [""]
            if event == "auth":
                authed = h is not None and getattr(world, "console_tokens", {}).get(args[0]) == sid
                if not authed:
                    await _send(conn, "jwt error", "invalid token")
                    continue
                await _send(conn, "auth success")
                await _send(conn, "status", h["status"])
            elif not authed:
                await _send(conn, "jwt error", "not authenticated")
            elif event == "send logs":
                for line in h["console"][-100:]:
                    await _send(conn, "console output", line)
            elif event == "send stats":
                await _send(conn, "stats", json.dumps({"memory_bytes": 1_800_000_000, "cpu_absolute": 23.5,
                                                       "state": h["status"], "uptime": 3_600_000}))
            elif event == "send command":
                stamp = time.strftime("%H:%M:%S")
                for line in (f"> {args[0]}", f"[{stamp} INFO]: devworld ran: {args[0]}"):
                    h["console"].append(line)
                    await _send(conn, "console output", line)
            elif event == "set state":
                h["status"] = {"start": "running", "stop": "offline", "restart": "running"}.get(args[0], h["status"])
                await _send(conn, "status", h["status"])
    except websockets.ConnectionClosed:
        pass
    finally:
        consoles(world).get(sid, set()).discard(conn)


# ---------------------------------------------------------------- plans, prices, orders, renewal, access
# Prices are whole roubles as decimal texts, as the wallet keeps them.

PLANS = [
    {"id": "p1", "name": "Старт", "ram_mb": 2048, "cpu": 1, "disk_gb": 10, "players": 10, "price": "199"},
    {"id": "p2", "name": "Про", "ram_mb": 6144, "cpu": 2, "disk_gb": 30, "players": 40, "price": "499"},
    {"id": "p3", "name": "Сеть", "ram_mb": 12288, "cpu": 4, "disk_gb": 80, "players": 150, "price": "999"},
]
DISCOUNTS = {1: 0, 3: 5, 6: 10, 12: 15}


def plan_of(pid):
    return next((p for p in PLANS if p["id"] == pid), None)


def quote(plan, months, promo=""):
    months = int(months or 1)
    pct = DISCOUNTS.get(months, 0) + (10 if str(promo).strip().upper() == "DEVWORLD" else 0)
    full = int(plan["price"]) * months
    total = full * (100 - pct) // 100
    return {"plan_id": plan["id"], "months": months, "monthly": plan["price"], "full": str(full),
            "discount_percent": pct, "total": str(total), "currency": "RUB"}


def refuse(status, message):
    return reply(status, {"status": False, "message": message})


def wallet(world, uid):
    return world.wallet.setdefault(uid, {"balance": "0.00", "history": []})


def charge(world, uid, amount):
    """Takes the amount from the wallet; False when the balance is short."""
    w = wallet(world, uid)
    if float(w["balance"]) < float(amount):
        return False
    w["balance"] = "%.2f" % (float(w["balance"]) - float(amount))
    world.users[uid]["balance"] = w["balance"]
    return True


@route("GET", r"/api/hosting/catalog")
def catalog(world, req):
    return {"status": True, "plans": PLANS, "cores": [{"id": "paper", "title": "Paper"}, {"id": "vanilla", "title":
            "Vanilla"}, {"id": "fabric", "title": "Fabric"}], "versions": ["1.21.1", "1.20.1", "1.19.2"],
            "periods": sorted(DISCOUNTS)}


@route("POST", r"/api/hosting/price", auth=True)
def price(world, req):
    b = req.json()
    plan = plan_of(b.get("plan_id"))
    if not plan:
        return refuse(400, "Тариф не найден")
    return {"status": True, "price": quote(plan, b.get("months", 1), b.get("promo_code", ""))}


def orders_of(world):
    world.hosting_orders = getattr(world, "hosting_orders", {})
    return world.hosting_orders


@route("POST", r"/api/hosting/orders", auth=True)
def order_create(world, req):
    b = req.json()
    plan = plan_of(b.get("plan_id"))
    if not plan:
        return refuse(400, "Тариф не найден")
    name = str(b.get("name") or "").strip() or "Мой сервер"
    oid = f"ord-{world.new_id()}"
    q = quote(plan, b.get("months", 1), b.get("promo_code", ""))
    o = {"id": oid, "user_id": req.user["id"], "status": "pending", "plan_id": plan["id"], "plan_name": plan["name"],
         "months": q["months"], "amount": q["total"], "currency": "RUB", "name": name,
         "core": b.get("core") or "paper", "version": b.get("version") or "1.21.1", "created_at": world.now(),
         "server_uuid": ""}
    orders_of(world)[oid] = o
    return {"status": True, "order": o}


def my_order(world, req, oid):
    o = orders_of(world).get(oid)
    return o if o and o["user_id"] == req.user["id"] else None


@route("GET", r"/api/hosting/orders", auth=True)
def orders_list(world, req):
    mine = [o for o in orders_of(world).values() if o["user_id"] == req.user["id"]]
    return {"status": True, "orders": sorted(mine, key=lambda o: -o["created_at"])}


@route("GET", r"/api/hosting/orders/([^/]+)", auth=True)
def order_get(world, req, oid):
    o = my_order(world, req, oid)
    return o and {"status": True, "order": o}


@route("POST", r"/api/hosting/orders/([^/]+)/cancel", auth=True)
def order_cancel(world, req, oid):
    o = my_order(world, req, oid)
    if not o:
        return None
    if o["status"] != "pending":
        return refuse(409, "Оплаченный заказ отменить нельзя")
    o["status"] = "canceled"
    return {"status": True, "order": o}


@route("POST", r"/api/hosting/orders/([^/]+)/pay", auth=True)
def order_pay(world, req, oid):
    o = my_order(world, req, oid)
    if not o:
        return None
    if o["status"] != "pending":
        return refuse(409, "Заказ уже оплачен или отменён")
    if not charge(world, req.user["id"], o["amount"]):
        return refuse(402, "Недостаточно средств на балансе")
    plan = plan_of(o["plan_id"])
    sid = str(uuid.uuid5(uuid.NAMESPACE_URL, "devworld-order-" + oid))
    world.hosted[sid] = {
        "uuid": sid, "name": o["name"], "owner": req.user["id"], "status": "offline", "core": o["core"],
        "version": o["version"], "ram_mb": plan["ram_mb"], "plan_id": plan["id"], "plan_name": plan["name"],
        "address": f"{sid[:8]}.devworld.test:25565", "expires_at": world.now() + o["months"] * 30 * 86400,
        "subscription_id": world.new_id(), "files": {"server.properties": b"motd=A Minecraft Server\n",
                                                     "eula.txt": b"eula=true\n",
                                                     "plugins/README.txt": b"plugins go here\n"},
        "backups": [], "console": ["[devworld] Сервер создан, можно запускать"]}
    o.update(status="paid", server_uuid=sid, paid_at=world.now())
    return {"status": True, "order": o, "balance": wallet(world, req.user["id"])["balance"]}


@route("POST", r"/api/hosting/subscriptions/(\d+)/renew", auth=True)
def renew(world, req, sub):
    h = next((h for h in world.hosted.values() if h.get("subscription_id") == int(sub)
              and h["owner"] == req.user["id"]), None)
    if not h:
        return refuse(404, "Подписка не найдена")
    b = req.json()
    q = quote(plan_of(h.get("plan_id", "p2")) or PLANS[1], b.get("months", 1), b.get("promo_code", ""))
    if not charge(world, req.user["id"], q["total"]):
        return refuse(402, "Недостаточно средств на балансе")
    h["expires_at"] = max(h["expires_at"], world.now()) + q["months"] * 30 * 86400
    return {"status": True, "expires_at": h["expires_at"], "charged": q["total"],
            "balance": wallet(world, req.user["id"])["balance"]}


@route("GET", r"/api/hosting/access/([^/]+)", auth=True)
def access_offer(world, req, aid):
    h = world.hosted.get(aid)
    if not h:
        return refuse(404, "Предложение не найдено")
    return {"status": True, "offer": {"id": aid, "server_name": h["name"], "price": "49", "period_days": 30,
                                      "description": "Доступ к серверу на 30 дней"}}


@route("POST", r"/api/hosting/access/([^/]+)/buy", auth=True)
def access_buy(world, req, aid):
    h = world.hosted.get(aid)
    nick = str(req.json().get("nick") or "").strip()
    if not h or not nick:
        return refuse(400, "Укажите ник")
    if not charge(world, req.user["id"], "49"):
        return refuse(402, "Недостаточно средств на балансе")
    h.setdefault("whitelist", []).append(nick)
    return {"status": True, "message": "Доступ куплен", "nick": nick}


# ---------------------------------------------------------------- one server: metrics, settings, backups, icon

@server_route("GET", r"/api/hosting/servers/([^/]+)/settings")
def settings_get(world, req, h, sid):
    return {"status": True, "settings": h.setdefault("settings", {
        "motd": "A Minecraft Server", "max_players": "20", "difficulty": "normal", "pvp": "true",
        "online_mode": "false", "view_distance": "10"})}


@server_route("PUT", r"/api/hosting/servers/([^/]+)/settings")
def settings_put(world, req, h, sid):
    values = req.json().get("values") or {}
    if not isinstance(values, dict):
        return refuse(400, "Неверные настройки")
    s = settings_get(world, req, sid)["settings"]
    s.update({k: str(v) for k, v in values.items()})
    return {"status": True, "settings": s}


@server_route("POST", r"/api/hosting/servers/([^/]+)/reinstall")
def reinstall(world, req, h, sid):
    b = req.json()
    h.update(status="offline", core=b.get("core") or h["core"], version=b.get("version") or h["version"])
    h["files"] = {"server.properties": b"motd=A Minecraft Server\n", "eula.txt": b"eula=true\n"}
    h["console"].append(f"[devworld] Переустановка: {h['core']} {h['version']}")
    push(world, sid, "install started")
    push(world, sid, "install completed")
    return {"status": True}


@server_route("POST", r"/api/hosting/servers/([^/]+)/backups")
def backup_create(world, req, h, sid):
    name = str(req.json().get("name") or "").strip() or time.strftime("Копия %d.%m %H:%M")
    size = sum(len(d) for d in h["files"].values())
    bk = {"id": f"b{world.new_id()}", "name": name, "size": size, "created_at": world.now(), "status": "completed"}
    h["backups"].append(bk)
    return {"status": True, "backup": bk}


@server_route("POST", r"/api/hosting/servers/([^/]+)/backups/([^/]+)/download")
def backup_link(world, req, h, sid, bid):
    bk = next((b for b in h["backups"] if b["id"] == bid), None)
    return bk and {"status": True, "url": f"{world.base}/files/blob/backup-{bid}.zip?size={min(bk['size'], 1 << 20)}"}


@server_route("GET", r"/api/hosting/servers/([^/]+)/icon")
def icon_get(world, req, h, sid):
    return {"status": True, "icon_base64": h.get("icon", "")}


@server_route("POST", r"/api/hosting/servers/([^/]+)/icon")
def icon_set(world, req, h, sid):
    h["icon"] = str(req.json().get("icon_base64") or "")
    return {"status": True}


# ---------------------------------------------------------------- files, through the API and the node's links

def norm(path):
    return "/".join(p for p in str(path or "").replace("\\", "/").split("/") if p and p not in (".", ".."))


def listing_of(h, directory):
    root = norm(directory)
    pre = root + "/" if root else ""
    entries = {}
    for p, data in h["files"].items():
        if not p.startswith(pre):
            continue
        head, _, rest = p[len(pre):].partition("/")
        if rest:
            e = entries.setdefault(head, {"name": head, "path": pre + head, "size": 0, "is_dir": True})
            e["size"] += len(data)
        else:
            entries[head] = {"name": head, "path": p, "size": len(data), "is_dir": False}
    return sorted(entries.values(), key=lambda e: (not e["is_dir"], e["name"]))


@server_route("GET", r"/api/hosting/servers/([^/]+)/files")
def files_list(world, req, h, sid):
    return {"status": True, "directory": "/" + norm(req.arg("directory")),
                  "files": listing_of(h, req.arg("directory"))}


@server_route("GET", r"/api/hosting/servers/([^/]+)/files-contents")
def file_contents(world, req, h, sid):
    data = h["files"].get(norm(req.arg("file")))
    if data is None:
        return refuse(404, "Файл не найден")
    if len(data) > 512 << 10:
        return refuse(413, "Файл слишком большой для редактора")
    return {"status": True, "content": data.decode("utf-8", "replace")}


@server_route("POST", r"/api/hosting/servers/([^/]+)/files-write")
def file_write(world, req, h, sid):
    b = req.json()
    path = norm(b.get("file"))
    if not path:
        return refuse(400, "Не указан файл")
    h["files"][path] = str(b.get("content", "")).encode()
    return {"status": True}


def unzip_into(h, root, data):
    import io
    import zipfile
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        for info in z.infolist():
            if not info.is_dir():
                h["files"][norm(root + "/" + info.filename)] = z.read(info)


@server_route("POST", r"/api/hosting/servers/([^/]+)/files-ops")
def file_ops(world, req, h, sid):
    b = req.json()
    op, root = b.get("op"), norm(b.get("root"))
    at = (lambda name: norm(root + "/" + str(name)))
    if op == "delete":
        for name in b.get("files") or []:
            p = at(name)
            for k in [k for k in h["files"] if k == p or k.startswith(p + "/")]:
                del h["files"][k]
    elif op == "rename":
        src, dst = at(b.get("from")), at(b.get("to"))
        if not dst or any(k == dst or k.startswith(dst + "/") for k in h["files"]):
            return refuse(409, "Файл с таким именем уже есть")
        for k in [k for k in h["files"] if k == src or k.startswith(src + "/")]:
            h["files"][dst + k[len(src):]] = h["files"].pop(k)
    elif op == "mkdir":
        h["files"][at(b.get("name")) + "/.keep"] = b""
    elif op == "decompress":
        data = h["files"].get(at(b.get("file")))
        if data is None:
            return refuse(404, "Архив не найден")
        try:
            unzip_into(h, root, data)
        except Exception as exc:  # a broken archive is the player's, not the world's fault
            return refuse(400, f"Не удалось распаковать: {exc}")
    else:
        return refuse(400, f"Неизвестная операция: {op}")
    return {"status": True}


@server_route("GET", r"/api/hosting/servers/([^/]+)/files-link")
def file_link(world, req, h, sid):
    import urllib.parse
    if req.arg("mode") == "upload":
        return {"status": True, "url": f"{world.base}/_node/{sid}/upload?directory="}
    return {"status": True, "url": f"{world.base}/_node/{sid}/download?file=" + urllib.parse.quote(req.arg("file"))}


@server_route("POST", r"/api/hosting/servers/([^/]+)/files-pull")
def file_pull(world, req, h, sid):
    b = req.json()
    name = norm(b.get("filename")) or norm(str(b.get("url", "")).rsplit("/", 1)[-1])
    if not name:
        return refuse(400, "Не указан адрес файла")
    h["files"][norm(str(b.get("directory", "")) + "/" + name)] = b"pulled by devworld\n"
    return {"status": True}


@server_route("GET", r"/api/hosting/servers/([^/]+)/files-search")
def file_search(world, req, h, sid):
    root, q = norm(req.arg("directory")), req.arg("query").lower()
    hits = [{"name": p.rsplit("/", 1)[-1], "path": p, "size": len(d), "is_dir": False}
            for p, d in sorted(h["files"].items()) if p.startswith(root) and q and q in p.lower()]
    return {"status": True, "files": hits}


@server_route("POST", r"/api/hosting/servers/([^/]+)/files-upload")
def file_upload_api(world, req, h, sid):
    for field, (fname, _ctype, data) in multipart(req).items():
        if field == "file" and fname:
            h["files"][norm(req.arg("directory") + "/" + fname)] = data
    return {"status": True}


@route("POST", r"/_node/([^/]+)/upload")
def node_upload(world, req, sid):
    h = world.hosted.get(sid)
    if not h:
        return reply(404, {"error": "server not found"})
    got = 0
    for field, (fname, _ctype, data) in multipart(req).items():
        if field == "files" and fname:
            h["files"][norm(req.arg("directory") + "/" + fname)] = data
            got += 1
    return reply(200 if got else 400, {} if got else {"error": "no file in the upload"})


@route("GET", r"/_node/([^/]+)/download")
def node_download(world, req, sid):
    h = world.hosted.get(sid)
    data = h and h["files"].get(norm(req.arg("file")))
    return reply(200, data, "application/octet-stream") if data is not None else reply(404, {"error": "no file"})


# ---------------------------------------------------------------- domains, whitelist, pinned pack, listing

TAKEN = {"play", "admin", "mc"}


@server_route("POST", r"/api/hosting/servers/([^/]+)/domain")
def domain_set(world, req, h, sid):
    name = str(req.json().get("name") or "").strip().lower()
    if not re.fullmatch(r"[a-z0-9-]{3,32}", name) or name in TAKEN:
        return refuse(409, "Имя занято или недопустимо")
    h["domain"] = f"{name}.devworld.test"
    return {"status": True, "domain": h["domain"]}


@server_route("DELETE", r"/api/hosting/servers/([^/]+)/domain")
def domain_release(world, req, h, sid):
    h.pop("domain", None)
    return {"status": True}


@server_route("GET", r"/api/hosting/servers/([^/]+)/custom-domain")
def custom_check(world, req, h, sid):
    host = req.arg("host").strip().lower()
    return {"status": True, "host": host, "ok": host.endswith(".test"),
                  "records": [{"type": "SRV", "name": f"_minecraft._tcp.{host}", "value": h["address"]}]}


@server_route("POST", r"/api/hosting/servers/([^/]+)/custom-domain")
def custom_set(world, req, h, sid):
    host = str(req.json().get("host") or "").strip().lower()
    if not host.endswith(".test"):
        return refuse(400, "Запись SRV не найдена: проверьте DNS")
    h["custom_domain"] = host
    return {"status": True, "custom_domain": host}


@server_route("DELETE", r"/api/hosting/servers/([^/]+)/custom-domain")
def custom_delete(world, req, h, sid):
    h.pop("custom_domain", None)
    return {"status": True}


@server_route("GET", r"/api/hosting/servers/([^/]+)/whitelist")
def whitelist(world, req, h, sid):
    return {"status": True, "players": h.setdefault("whitelist", [])}


@server_route("POST", r"/api/hosting/servers/([^/]+)/whitelist")
def whitelist_add(world, req, h, sid):
    name = str(req.json().get("name") or "").strip()
    if not re.fullmatch(r"[A-Za-z0-9_]{3,16}", name):
        return refuse(400, "Ник: 3–16 латинских букв, цифр или _")
    wl = h.setdefault("whitelist", [])
    if name not in wl:
        wl.append(name)
    return {"status": True, "players": wl}


@server_route("DELETE", r"/api/hosting/servers/([^/]+)/whitelist")
def whitelist_remove(world, req, h, sid):
    h["whitelist"] = [n for n in h.setdefault("whitelist", []) if n != req.arg("name")]
    return {"status": True, "players": h["whitelist"]}


@route("GET", r"/api/hosting/modpack-targets/([^/]+)", auth=True)
def modpack_targets(world, req, mp):
    return {"status": True, "servers": [{"uuid": h["uuid"], "name": h["name"], "pinned": h.get("modpack") == mp}
                                        for h in world.hosted.values() if h["owner"] == req.user["id"]]}


@server_route("POST", r"/api/hosting/servers/([^/]+)/modpack")
def modpack_pin(world, req, h, sid):
    mp = str(req.json().get("modpack_uuid") or "").strip()
    pack = next((p for p in world.packs if p.get("uuid") == mp), None)
    if not pack:
        return refuse(404, "Сборка не найдена")
    h["modpack"] = mp
    h["modpack_name"] = pack.get("name", "")
    return {"status": True, "modpack_uuid": mp}


@server_route("DELETE", r"/api/hosting/servers/([^/]+)/modpack")
def modpack_unpin(world, req, h, sid):
    h.pop("modpack", None)
    h.pop("modpack_name", None)
    return {"status": True}


@server_route("POST", r"/api/hosting/servers/([^/]+)/modpack-sync")
def modpack_sync(world, req, h, sid):
    if not h.get("modpack"):
        return refuse(409, "К серверу не привязана сборка")
    if req.json().get("restart"):
        h["status"] = "running"
    return {"status": True, "message": "Сборка синхронизирована"}


@server_route("GET", r"/api/hosting/servers/([^/]+)/listing")
def listing(world, req, h, sid):
    return {"status": True, "listing": h.get("listing")}


@server_route("POST", r"/api/hosting/servers/([^/]+)/listing")
def listing_publish(world, req, h, sid):
    b = req.json()
    title = str(b.get("title") or "").strip()
    if not title:
        return refuse(400, "Укажите название")
    h["listing"] = {"title": title, "description": str(b.get("description") or ""),
                    "tags": b.get("tags") or [], "status": "published", "updated_at": world.now(),
                    "images": (h.get("listing") or {}).get("images", {})}
    return {"status": True, "listing": h["listing"]}


@server_route("DELETE", r"/api/hosting/servers/([^/]+)/listing")
def listing_delete(world, req, h, sid):
    h["listing"] = None
    return {"status": True}


@server_route("POST", r"/api/hosting/servers/([^/]+)/listing-image")
def listing_image(world, req, h, sid):
    b = req.json()
    if not h.get("listing"):
        return refuse(409, "Сначала опубликуйте сервер в каталоге")
    h["listing"]["images"][str(b.get("type") or "banner")] = len(str(b.get("image_base64") or ""))
    return {"status": True}


@route("GET", r"/content/catalog")
def content_catalog(world, req):
    kind = req.arg("type")
    items = [{"type": "modpack", "id": p["uuid"], "title": p.get("name", ""), "icon": p.get("icon_url", "")}
             for p in world.packs if p.get("uuid")]
    return {"status": True, "items": [i for i in items if not kind or i["type"] == kind]}


@route("GET", r"/content/item/([^/]+)/([^/]+)")
def content_item(world, req, kind, cid):
    p = next((p for p in world.packs if p.get("uuid") == cid), None)
    return p and {"status": True, "item": {"type": kind, "id": cid, "title": p.get("name", ""),
                                           "description": p.get("description", "")}}


# ---------------------------------------------------------------- the console's live pushes

def consoles(world):
    world.console_conns = getattr(world, "console_conns", {})
    return world.console_conns


def push(world, sid, event, *args):
    """Sends one daemon frame to every open console of the server."""
    import asyncio
    for conn in list(consoles(world).get(sid, ())):
        asyncio.get_event_loop().create_task(_safe(_send(conn, event, *args)))


async def _safe(coro):
    try:
        await coro
    except websockets.ConnectionClosed:
        pass
