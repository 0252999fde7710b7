# The world's seeded state: users who are friends, a pending request,
# conversations with a few thousand messages and attachments, published
# packs, catalog servers, a hosted server, ad slots, a wallet and a support
# thread. Everything is made from fixed seeds, so two starts give the same
# world (ids, texts and bytes).
import hashlib
import random
import struct
import time
import uuid
import zlib

# The moment the seeded history ends; messages and events lie before it.
EPOCH = 1765000000

USERS = [
    # id, login, e-mail, password, public id, licence
    (1, "alina", "alina@devworld.test", "devworld-1", 100001, True),
    (2, "boris", "boris@devworld.test", "devworld-2", 100002, False),
    (3, "vera", "vera@devworld.test", "devworld-3", 100003, True),
    (4, "gleb", "gleb@devworld.test", "devworld-4", 100004, False),
]

PHRASES = [
    "Привет! Зайдёшь сегодня?", "Да, после восьми.", "Я поставил новый модпак, глянь.",
    "Сервер опять лагает", "Кто с нами в шахту?", "Скинь сид мира", "Отличная постройка!",
    "Вечером созвон?", "Обновил шейдеры, стало красиво", "Где ты нашёл столько алмазов?",
    "Пойдём в Незер", "ок", "👍", "Смотри скрин", "Завтра рейд на крепость",
]


def png(width, height, rgb):
    """A small solid PNG."""
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))

    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def blob(name, size):
    """size deterministic bytes named by name (the file server's content)."""
    out = bytearray()
    n = 0
    seed = name.encode()
    while len(out) < size:
        out += hashlib.sha256(seed + n.to_bytes(8, "big")).digest()
        n += 1
    return bytes(out[:size])


class World:
    def __init__(self, base):
        self.base = base  # "http://127.0.0.1:PORT"
        self.reset()

    # ------------------------------------------------------------ seeding
    def reset(self):
        rnd = random.Random(72)
        self.users = {}
        for uid, login, email, password, public_id, lic in USERS:
            self.users[uid] = {
                "id": uid, "login": login, "email": email, "password": password, "public_id": public_id,
                "has_license": lic, "avatar": f"{self.base}/files/avatar/{uid}.png",
                "uuid": str(uuid.uuid5(uuid.NAMESPACE_DNS, login + ".devworld")),
                "balance": "0", "skin_hash": "", "max_friends": 100, "vip": uid == 1,
            }
        self.tokens = {}  # token -> (user id, kind)
        self.friendships = {frozenset(p) for p in [(1, 2), (1, 3), (2, 3)]}
        self.friend_requests = [{"id": 1, "from": 4, "to": 1, "status": "pending", "created_at": EPOCH - 3600}]
        # Presence the seed keeps whatever sockets are open: vera plays on a
        # server, boris sits in the launcher.
        self.presence = {
            2: {"status": "online", "play_in": None},
            3: {"status": "online", "play_in": {
                "status": "playing", "online_mod": True, "server_name": "DevWorld SMP", "is_local_game": False,
                "ip": "play.devworld.test", "version": "1.20.1", "can_connect": True}},
        }
        self.playin = {}  # user id -> the last /api/playin/update body
        self.game_invites = []
        self.sockets = {}  # user id -> set of open /api/ws connections
        self.next_id = 1000
        self.attachments = {}
        self.conversations = {}
        self.updates = []  # the messenger's update log, every user's
        self._seed_messenger(rnd)
        self._seed_packs(rnd)
        self._seed_servers(rnd)
        self._seed_commerce(rnd)
        self._seed_hosting(rnd)
        self.calls = {}
        self.relays = {}
        self.play_with = {}  # host id -> guest id -> {connect_type, status}
        self.blocks = {}  # user id -> blocked user id -> the block entry
        self.shares = {}  # host id -> the listing of its shared world
        self.file_channels = {}
        self.sessions = {}

    def new_id(self):
        self.next_id += 1
        return self.next_id

    def _seed_messenger(self, rnd):
        colours = [(200, 80, 80), (80, 160, 90), (70, 110, 200), (220, 180, 60)]
        for i, rgb in enumerate(colours):
            aid = 500 + i
            data = png(64, 48, rgb)
            self.attachments[aid] = {
                "id": aid, "kind": 1, "mime": "image/png", "file_name": f"screenshot-{i + 1}.png", "size": len(data),
                "width": 64, "height": 48, "bytes": data, "preview": png(16, 12, rgb), "owner": 1 + i % 2}
        doc = ("Правила сервера DevWorld SMP\n" * 40).encode()
        self.attachments[504] = {"id": 504, "kind": 3, "mime": "text/plain", "file_name": "rules.txt",
                                 "size": len(doc), "bytes": doc, "owner": 2}
        plan = [  # id, kind (1 direct, 2 group), title, members, messages
            (1, 1, "", [1, 2], 3000),
            (2, 1, "", [1, 3], 400),
            (3, 2, "Шахтёры", [1, 2, 3], 600),
            (4, 1, "", [2, 3], 50),
        ]
        for cid, kind, title, members, count in plan:
            conv = {"id": cid, "kind": kind, "title": title, "members": members, "owner": members[0],
                    "messages": [], "created_at": EPOCH - 90 * 86400, "read": {m: 0 for m in members},
                    "delivered": {m: 0 for m in members}}
            self.conversations[cid] = conv
            t = EPOCH - count * 120
            for seq in range(1, count + 1):
                sender = members[rnd.randrange(len(members))]
                msg = self._message(conv, sender, rnd.choice(PHRASES), t + seq * 120, cmid=f"seed-{cid}-{seq}")
                if seq % 97 == 0:
                    msg["attachments"] = [self.attachment_card(500 + (seq // 97) % 4)]
                    msg["kind"] = 2
                if seq % 211 == 0:
                    msg["attachments"] = [self.attachment_card(504)]
                    msg["kind"] = 2
                if seq % 53 == 0:
                    msg["reactions"] = [{"emoji": "👍", "count": 1, "users": [members[-1]]}]
            # Everyone has read all but the last few messages.
            for m in members:
                conv["read"][m] = max(0, count - (7 if m == 1 else 0))
                conv["delivered"][m] = count

    def _message(self, conv, sender, body, at, cmid="", kind=1, payload=None, reply_to=None):
        seq = len(conv["messages"]) + 1
        msg = {"id": conv["id"] * 1000000 + seq, "conversation_id": conv["id"], "seq": seq,
               "sender_user_id": sender, "client_message_id": cmid, "kind": kind, "body": body,
               "created_at": at, "reactions": [], "attachments": []}
        if payload is not None:
            msg["payload"] = payload
        if reply_to:
            msg["reply_to"] = reply_to
        conv["messages"].append(msg)
        return msg

    def attachment_card(self, aid):
        a = self.attachments[aid]
        card = {k: v for k, v in a.items() if k not in ("bytes", "preview", "owner")}
        card["url"] = f"{self.base}/api/msg/attachments/{aid}"
        if "preview" in a:
            card["preview_url"] = f"{self.base}/api/msg/attachments/{aid}?preview=1"
        card["scan_status"] = 1
        return card

    def _seed_packs(self, rnd):
        # Games and loaders the world itself serves, so each pack installs.
        names = [("Техномагия", "forge", "1.20.1", "47.4.10"), ("Лёгкое выживание", "fabric", "1.21.1", "0.16.10"),
                 ("Небесные острова", "fabric", "1.20.1", "0.16.10"), ("Индустрия+", "neoforge", "1.21.1", "21.1.77"),
                 ("Ванилла с улучшениями", "fabric", "1.21.1", "0.16.10"), ("Приключения в подземельях", "forge",
                                                                            "1.20.1", "47.4.10")]
        self.categories = [
            {"id": "1", "name": "Технологии", "name_en": "Technology", "slug": "tech", "sort_order": 1},
            {"id": "2", "name": "Магия", "name_en": "Magic", "slug": "magic", "sort_order": 2},
            {"id": "3", "name": "Выживание", "name_en": "Survival", "slug": "survival", "sort_order": 3},
            {"id": "4", "name": "Приключения", "name_en": "Adventure", "slug": "adventure", "sort_order": 4},
        ]
        self.packs = []
        self.reviews = {}
        for i, (name, loader, mc, lv) in enumerate(names):
            pid = str(uuid.uuid5(uuid.NAMESPACE_URL, f"devworld-pack-{i}"))
            author = self.users[1 + i % 3]
            shots = [{"id": 700 + i * 10 + k, "url": f"{self.base}/files/shot/{pid}/{k}.png", "position": k,
                      "media_type": "image"} for k in range(3)]
            ratings = [5, 4, 5, 3, 4][: 2 + i % 4]
            pack = {
                "id": str(i + 1), "uuid": pid, "modpack_uuid": pid, "name": name,
                "short_description": f"{name}: сборка для игры с друзьями",
                "description": f"# {name}\n\nСборка для **{loader}** {lv} на Minecraft {mc}.",
                "icon_url": f"{self.base}/files/icon/{pid}.png", "status": "published",
                "author_id": str(author["id"]), "author": author["login"], "author_name": author["login"],
                "author_info": {"user_id": str(author["id"]), "public_id": str(author["public_id"]),
                                "login": author["login"], "avatar": author["avatar"]},
                "minecraft_version": mc, "modloader": loader, "modloader_version": lv,
                "modloader_info": {"type": loader, "version": lv}, "pack_version": f"1.{i}.0",
                "version_label": f"1.{i}.0", "manifest_version": 2,
                "rating": round(sum(ratings) / len(ratings), 2), "rating_sum": sum(ratings),
                "rating_count": len(ratings), "download_count": 1200 - i * 150,
                "created_at": "2025-10-01T10:00:00Z", "updated_at": "2025-11-20T10:00:00Z",
                "published_at": "2025-10-02T10:00:00Z",
                "meta_url": f"{self.base}/api/modpacks/{pid}/meta.vekta",
                "categories": [self.categories[i % 4]], "keywords": [loader, mc],
                "screenshots": shots, "recommended_ram": 4096 + 1024 * (i % 3), "pack_size": 150_000_000 + i,
                "versions": [{"build_id": i * 10 + 1, "version_label": f"1.{i}.0", "minecraft_version": mc,
                              "modloader_type": loader, "modloader_version": lv,
                              "fingerprint_hash": hashlib.sha256(pid.encode()).hexdigest(), "total_size": 150_000_000,
                              "mod_count": 40 + i * 7, "download_count": 1200 - i * 150, "current": True,
                              "published_at": EPOCH - (30 - i) * 86400}],
            }
            self.packs.append(pack)
            self.reviews[pid] = [
                {"id": f"r{i}-{k}", "user_id": 1 + (i + k) % 4, "login": self.users[1 + (i + k) % 4]["login"],
                 "modpack_uuid": pid, "avatar": self.users[1 + (i + k) % 4]["avatar"], "rating": r,
                 "comment": ["Отличная сборка", "Работает без лагов", "Не хватает карты", "Супер"][k % 4],
                 "like_count": k, "created_at": "2025-11-0%dT12:00:00Z" % (k + 1)} for k, r in enumerate(ratings)]

    def _seed_servers(self, rnd):
        self.servers = []
        for i, (name, ip, ver) in enumerate([("DevWorld SMP", "play.devworld.test", "1.20.1"),
                                             ("Скайблок Остров", "sky.devworld.test", "1.21.1"),
                                             ("Мини-игры", "mini.devworld.test", "1.8-1.21"),
                                             ("Анархия", "anarchy.devworld.test", "1.21.4")]):
            history = [{"t": EPOCH - (47 - h) * 3600, "online": 20 + rnd.randrange(80) + i * 10} for h in range(48)]
            self.servers.append({"id": i + 1, "name": name, "ip": ip, "port": 25565, "version": ver,
                                 "category": 1 + i % 3, "mode": ["Выживание", "Мини-игры", "Анархия"][i % 3],
                                 "owner": 1 if i == 0 else 0,
                                 "online": history[-1]["online"], "max_online": 500, "votes": 300 - i * 40,
                                 "rating": 4.5 - i * 0.3, "description": f"{name}: сервер для своих",
                                 "icon_url": f"{self.base}/files/icon/server-{i + 1}.png",
                                 "history": history, "reviews": [
                                     {"id": i * 10 + 1, "user_id": 2, "login": "boris", "rating": 5,
                                      "text": "Хороший сервер", "created_at": EPOCH - 86400}]})

    def _seed_commerce(self, rnd):
        self.ad_slots = [{"id": i + 1, "placement": p, "server_id": sid, "source": "booking"}
                         for i, (p, sid) in enumerate([("home_banner", 1), ("catalog_top", 2), ("servers_top", 3)])]
        self.ad_bookings = [{"id": 1, "user_id": 1, "placement": "home_banner", "server_id": 1, "day": "2025-12-20",
                             "status": "paid", "price": "500"}]
        history = [{"public_id": f"pay-seed-{i + 1}", "provider": p, "amount": a, "currency": "RUB",
                    "status": "succeeded", "credited": True, "is_test": True,
                    "pay_url": f"{self.base}/payments/status/pay-seed-{i + 1}", "created_at": EPOCH - (10 - i) * 86400,
                    "paid_at": EPOCH - (10 - i) * 86400 + 60}
                   for i, (p, a) in enumerate([("card", "1000.00"), ("sbp", "500.00"), ("card", "250.00")])]
        history.reverse()
        self.wallet = {1: {"balance": "1250.00", "history": history}}
        self.users[1]["balance"] = self.wallet[1]["balance"]
        self.support = {1: {"id": 1, "status": "open", "unread": 1, "messages": [
            {"id": 1, "sender": "user", "body": "Не запускается сборка Техномагия", "created_at": EPOCH - 7200,
             "attachments": []},
            {"id": 2, "sender": "admin", "admin_name": "Поддержка", "body": "Пришлите, пожалуйста, лог запуска.",
             "created_at": EPOCH - 3600, "attachments": []}]}}

    def _seed_hosting(self, rnd):
        sid = str(uuid.uuid5(uuid.NAMESPACE_URL, "devworld-hosted-1"))
        self.hosted = {sid: {
            "uuid": sid, "name": "Сервер Алины", "owner": 1, "status": "running", "core": "paper",
            "version": "1.20.1", "ram_mb": 4096, "address": "alina.devworld.test:25565",
            "expires_at": EPOCH + 20 * 86400, "files": {
                "server.properties": b"motd=DevWorld\nmax-players=20\n", "eula.txt": b"eula=true\n",
                "plugins/README.txt": b"plugins go here\n", "world/level.dat": blob("level.dat", 2048)},
            "backups": [{"id": "b1", "name": "Перед обновлением", "size": 52_000_000, "created_at": EPOCH - 86400},
                        {"id": "b2", "name": "Ежедневная", "size": 53_500_000, "created_at": EPOCH - 3600}],
            "console": ["[12:00:00 INFO]: Starting minecraft server version 1.20.1",
                        "[12:00:05 INFO]: Done (4.2s)! For help, type \"help\""]}}

    # ------------------------------------------------------------ helpers
    def issue(self, uid):
        n = self.new_id()
        t = {k: f"dw-{k}-{uid}-{n}-{random.getrandbits(32):08x}" for k in ("access", "launcher", "refresh")}
        for kind, tok in t.items():
            self.tokens[tok] = (uid, kind)
        return t

    def user_for(self, token):
        got = self.tokens.get(token)
        if not got or got[1] == "refresh":
            return None
        return self.users.get(got[0])

    def find_login(self, login):
        login = (login or "").strip().lower()
        for u in self.users.values():
            if login in (u["email"], u["login"]):
                return u
        return None

    def friends_of(self, uid):
        return sorted(next(iter(p - {uid})) for p in self.friendships if uid in p)

    def online(self, uid):
        return bool(self.sockets.get(uid)) or uid in self.presence

    def card(self, uid, viewer=None):
        u = self.users[uid]
        return {"user_id": uid, "login": u["login"], "avatar": u["avatar"], "public_id": u["public_id"],
                "is_premium": u["vip"], "online": self.online(uid),
                "is_friend": viewer is not None and frozenset((uid, viewer)) in self.friendships}

    def now(self):
        return int(time.time())

    # ------------------------------------------------------------ messenger
    def new_conversation(self, kind, title, members):
        cid = max(self.conversations) + 1
        conv = {"id": cid, "kind": kind, "title": title, "members": members, "owner": members[0], "messages": [],
                "created_at": self.now(), "read": {m: 0 for m in members}, "delivered": {m: 0 for m in members}}
        self.conversations[cid] = conv
        return conv

    def message(self, mid):
        conv = self.conversations.get(mid // 1000000)
        if not conv:
            return None, None
        seq = mid % 1000000
        if 1 <= seq <= len(conv["messages"]):
            return conv, conv["messages"][seq - 1]
        return conv, None

    def post_message(self, conv, sender, body):
        reply_to = None
        if body.get("reply_to_id"):
            _, r = self.message(int(body["reply_to_id"]))
            if r:
                reply_to = {"id": r["id"], "sender_user_id": r["sender_user_id"], "kind": r["kind"], "body": r["body"]}
        msg = self._message(conv, sender, body.get("body", ""), self.now(), cmid=body.get("client_message_id", ""),
                            kind=body.get("kind") or 1, payload=body.get("payload"), reply_to=reply_to)
        for aid in (body.get("payload") or {}).get("attachment_ids", []) if isinstance(body.get("payload"), dict) else []:
            if aid in self.attachments:
                msg["attachments"].append(self.attachment_card(aid))
        conv["read"][sender] = msg["seq"]
        self.log_update(conv, "msg_new", sender, {"message": msg})
        return msg

    def log_update(self, conv, kind, actor, payload):
        uid = len(self.updates) + 1
        ev = {"id": uid, "event_id": f"ev-{uid}", "type": kind, "conversation_id": conv["id"],
              "actor_user_id": actor, "data": {"payload": payload}, "created_at": self.now()}
        self.updates.append(ev)
        frame = {"type": kind, "data": {"conversation_id": conv["id"], "update_id": uid, "payload": payload},
                 "ts": self.now()}
        for m in conv["members"]:
            self.push(m, frame)

    # ------------------------------------------------------------ sockets
    def push(self, uid, frame):
        """Sends frame on every open /api/ws socket of the user; how many got it."""
        import asyncio
        import json as _json
        text = frame if isinstance(frame, str) else _json.dumps(frame, ensure_ascii=False)
        conns = list(self.sockets.get(uid, ()))
        for c in conns:
            asyncio.ensure_future(c.send(text))
        return len(conns)

    def push_friends(self, uid, frame):
        for f in self.friends_of(uid):
            self.push(f, frame)
