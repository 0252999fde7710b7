# The maker's API, social half: accounts and sign-in, profile and skins,
# friends and presence, the messenger with attachments, calls.
import json
import time
import urllib.parse

import broadcaster
from routes import invalid_token, multipart, route
from state import png
from wire import reply


def ok(**kw):
    return {"status": True, **kw}


def refused(message, status=400):
    return reply(status, {"status": False, "message": message})


# ---------------------------------------------------------------- accounts

def login_reply(world, user):
    t = world.issue(user["id"])
    return ok(message="ok", AccessToken=t["access"], LauncherToken=t["launcher"], RefreshToken=t["refresh"])


@route("POST", r"/user/auth")
def user_auth(world, req):
    b = req.json()
    user = world.find_login(b.get("email"))
    if b.get("mskey"):
        # Only a Minecraft token the world's own chain issued stands for
        # its Microsoft account.
        if b["mskey"] not in getattr(world, "ms_minecraft_tokens", ()):
            return reply(200, {"status": False, "message": "Invalid mskey"})
        user = user or world.users[1]
    elif not user or b.get("password") != user["password"]:
        return reply(200, {"status": False, "message": "Неверный логин или пароль"})
    return login_reply(world, user)


@route("POST", r"/user/registration")
def user_registration(world, req):
    b = req.json()
    email = (b.get("email") or "").strip().lower()
    if not email or world.find_login(email) or world.find_login(b.get("username")):
        return reply(200, {"status": False, "message": "Пользователь уже существует"})
    uid = max(world.users) + 1
    world.users[uid] = {**world.users[4], "id": uid, "login": b.get("username") or email.split("@")[0],
                        "email": email, "password": b.get("password", ""), "public_id": 100000 + uid,
                        "avatar": f"{world.base}/files/avatar/{uid}.png", "vip": False, "balance": "0",
                        # A new account has bought nothing and has a game profile of its own.
                        "has_license": False, "uuid": f"{uid:08x}-0000-4000-8000-{uid:012x}", "skin_hash": ""}
    return login_reply(world, world.users[uid])


def refresh_user(world, req):
    got = world.tokens.get(req.token)
    if not got or got[1] != "refresh":
        return None
    return world.users[got[0]]


@route("POST", r"/user/refresh/launcher")
def refresh_launcher(world, req):
    user = refresh_user(world, req)
    if not user:
        return invalid_token()
    t = world.issue(user["id"])
    return ok(LauncherToken=t["launcher"], RefreshToken=t["refresh"])


@route("POST", r"/user/refresh/access")
def refresh_access(world, req):
    user = refresh_user(world, req)
    if not user:
        return invalid_token()
    return ok(AccessToken=world.issue(user["id"])["access"])


# ---------------------------------------------------------------- profile

def game_profile(u, official):
    return {"id": u["id"] * 10 + (1 if official else 2), "user_id": u["id"], "uuid": u["uuid"],
            "username": u["login"], "skin_hash": u.get("skin_hash", "")}


@route("GET", r"/api/profile", auth=True)
def profile(world, req):
    u = req.user
    return ok(user={
        "id": u["id"], "login": u["login"], "avatar": u["avatar"], "public_id": u["public_id"],
        "has_license": u["has_license"], "email": u["email"], "email_confirmed": True, "reg_type": "email",
        "oficial_uuid": u["uuid"] if u["has_license"] else "", "balance": u["balance"],
        "balances": {"RUB": u["balance"]},
        # Only a bought game has an official profile; the launcher takes one as a linked Microsoft account.
        "official": game_profile(u, True) if u["has_license"] else {}, "unofficial": game_profile(u, False),
        "friends": world.friends_of(u["id"]), "max_friends": u["max_friends"]})


@route("POST", r"/api/profile/login", auth=True)
def profile_login(world, req):
    name = (req.json().get("login") or "").strip()
    if not name:
        return refused("login is empty")
    req.user["login"] = name
    return ok(login=name)


@route("PATCH", r"/api/profile/login", auth=True)
def profile_login_patch(world, req):
    return profile_login(world, req)


@route("POST", r"/api/profile/avatar", auth=True)
def profile_avatar(world, req):
    parts = multipart(req)
    if parts:
        # Kept as sent, under a new address per upload (a page caches by address).
        world.avatars = getattr(world, "avatars", {})
        world.avatars[req.user["id"]] = next(iter(parts.values()))[2]
        world.avatar_uploads = getattr(world, "avatar_uploads", 0) + 1
        req.user["avatar"] = f"{world.base}/files/uploaded/avatar/{req.user['id']}.png?v={world.avatar_uploads}"
    return ok(avatar=req.user["avatar"])


@route("GET", r"/files/uploaded/avatar/(\d+)\.png")
def uploaded_avatar(world, req, uid):
    data = getattr(world, "avatars", {}).get(int(uid))
    return None if data is None else reply(200, data, "image/png")


@route("GET", r"/api/profile/ygg/skin", auth=True)
def profile_skin_info(world, req):
    u = req.user
    h = u.get("skin_hash") or "default"
    url = f"{world.base}/files/uploaded/skin/{h}.png" if h != "default" else ""
    return ok(uuid=u["uuid"], username=u["login"], skin_hash=h, model=u.get("skin_model", ""), skin_url=url)


@route("GET", r"/files/uploaded/skin/([0-9a-f]+)\.png")
def uploaded_skin(world, req, h):
    data = getattr(world, "skins", {}).get(h)
    return None if data is None else reply(200, data, "image/png")


def name_check(world, name):
    name = (name or "").strip()
    if not name:
        return ok(valid=False, available=False, reason="empty")
    taken = world.find_login(name) is not None
    return ok(valid=True, available=not taken, username=name, **({"reason": "taken"} if taken else {}))


@route("GET", r"/user/ygg/username/check")
def username_check_public(world, req):
    return name_check(world, req.arg("username"))


@route("PATCH", r"/api/profile/ygg/username", auth=True)
def profile_nickname(world, req):
    name = (req.json().get("username") or "").strip()
    check = name_check(world, name)
    if not check["available"] and name != req.user["login"]:
        return refused("Этот ник уже занят", 409)
    req.user["login"] = name
    return ok(username=name)


@route("POST", r"/api/profile/ygg/skin", auth=True)
def profile_skin(world, req):
    parts = multipart(req)
    # The model field, when sent, comes before the picture.
    data = (parts.get("file") or next(iter(parts.values())))[2] if parts else req.body
    import hashlib
    req.user["skin_hash"] = hashlib.sha256(data).hexdigest()
    model = parts.get("model")
    req.user["skin_model"] = model[2].decode() if model else ""
    world.skins = getattr(world, "skins", {})
    world.skins[req.user["skin_hash"]] = data
    return ok(skin_hash=req.user["skin_hash"])


@route("GET", r"/api/profile/ygg/username/check", auth=True)
def username_check(world, req):
    return name_check(world, req.arg("username"))


@route("GET", r"/api/profile/moderation-bans", auth=True)
def moderation_bans(world, req):
    # The launcher reads "bans" as one state per kind and "items" as the list.
    return ok(bans={"review": {"active": False}, "modpack_publish": {"active": False}}, items=[])


# ---------------------------------------------------------------- friends

def friend_item(world, uid, viewer):
    u = world.users[uid]
    item = {"user_id": uid, "login": u["login"], "avatar": u["avatar"], "public_id": u["public_id"],
            "has_license": u["has_license"], "status": "online" if world.online(uid) else "offline"}
    play = world.playin.get(uid) or (world.presence.get(uid) or {}).get("play_in")
    if play:
        item["play_in"] = play
    return item


@route("GET", r"/api/friends", auth=True)
def friends(world, req):
    me = req.user["id"]
    return ok(friends=[friend_item(world, f, me) for f in world.friends_of(me)])


def request_view(world, r, other):
    u = world.users[other]
    return {"request_id": r["id"], "user_id": other, "login": u["login"], "avatar": u["avatar"],
            "public_id": u["public_id"], "has_license": u["has_license"], "status": r["status"],
            "created_at": r["created_at"]}


@route("GET", r"/api/friends/requests", auth=True)
def friend_requests(world, req):
    me = req.user["id"]
    pending = [r for r in world.friend_requests if r["status"] == "pending"]
    return ok(incoming=[request_view(world, r, r["from"]) for r in pending if r["to"] == me],
              outgoing=[request_view(world, r, r["to"]) for r in pending if r["from"] == me])


@route("POST", r"/api/friends/search", auth=True)
def friends_search(world, req):
    b = req.json()
    q = (b.get("query") or "").strip().lower()
    me = req.user["id"]
    items = []
    for u in world.users.values():
        if u["id"] == me or (q and q not in u["login"].lower() and q != str(u["public_id"])):
            continue
        item = {"user_id": u["id"], "login": u["login"], "avatar": u["avatar"], "public_id": u["public_id"],
                "has_license": u["has_license"], "is_friend": frozenset((u["id"], me)) in world.friendships}
        for r in world.friend_requests:
            if r["status"] == "pending" and {r["from"], r["to"]} == {me, u["id"]}:
                item["request_status"] = "incoming" if r["to"] == me else "outgoing"
                item["request_id"] = r["id"]
        items.append(item)
    return ok(items=items[: b.get("limit") or 20])


@route("POST", r"/api/friends/request", auth=True)
def friend_request(world, req):
    pid = req.json().get("public_id")
    me = req.user["id"]
    target = next((u for u in world.users.values() if u["public_id"] == pid), None)
    if not target or target["id"] == me:
        return reply(200, {"status": False, "message": "Пользователь не найден"})
    if frozenset((me, target["id"])) in world.friendships:
        return reply(200, {"status": False, "message": "Уже в друзьях"})
    r = {"id": world.new_id(), "from": me, "to": target["id"], "status": "pending", "created_at": world.now()}
    world.friend_requests.append(r)
    world.push(target["id"], {"type": "friend_request", "data": request_view(world, r, me)})
    return ok(request_id=r["id"])


def request_action(world, req, want_to, status):
    rid = req.json().get("request_id")
    me = req.user["id"]
    r = next((r for r in world.friend_requests if r["id"] == rid and r["status"] == "pending"), None)
    if not r or (r["to"] if want_to else r["from"]) != me:
        return reply(200, {"status": False, "message": "Заявка не найдена"})
    r["status"] = status
    other = r["from"] if want_to else r["to"]
    if status == "accepted":
        world.friendships.add(frozenset((r["from"], r["to"])))
    world.push(other, {"type": "friend_request_" + status, "data": {"request_id": rid, "user_id": me}})
    return ok()


@route("POST", r"/api/friends/request/accept", auth=True)
def request_accept(world, req):
    return request_action(world, req, True, "accepted")


@route("POST", r"/api/friends/request/decline", auth=True)
def request_decline(world, req):
    return request_action(world, req, True, "declined")


@route("POST", r"/api/friends/request/cancel", auth=True)
def request_cancel(world, req):
    return request_action(world, req, False, "cancelled")


@route("POST", r"/api/friends/invite-game", auth=True)
def invite_game(world, req):
    b = req.json()
    sid = b.get("session_id") or f"sess-{world.new_id()}"
    world.game_invites.append({"host": req.user["id"], "to": b.get("friend_user_id"), "session_id": sid})
    world.push(b.get("friend_user_id"), {"type": "invite", "data": {
        "from_user": world.card(req.user["id"]), "session_id": sid,
        "play_in": world.playin.get(req.user["id"]) or {}}})
    return ok(session_id=sid)


@route("POST", r"/api/friends/invite-game/(accept|decline)", auth=True)
def invite_action(world, req, action):
    b = req.json()
    host = b.get("host_user_id")
    if host not in world.users:
        return reply(200, {"status": False, "message": "Приглашение не найдено"})
    world.push(host, {"type": "invite_" + action, "data": {"user_id": req.user["id"], "session_id": b.get("session_id")}})
    return ok(session_id=b.get("session_id", ""), from_user=world.card(host), play_in=world.playin.get(host) or {})


# ---------------------------------------------------------------- presence

@route("POST", r"/api/playin/update", auth=True)
def playin_update(world, req):
    me = req.user["id"]
    world.playin[me] = req.json()
    world.push_friends(me, {"type": "friend_playin_updated", "data": {
        "user_id": me, "login": req.user["login"], "avatar": req.user["avatar"], "play_in": world.playin[me]}})
    return ok()


@route("POST", r"/api/playin/clear", auth=True)
def playin_clear(world, req):
    me = req.user["id"]
    world.playin.pop(me, None)
    world.push_friends(me, {"type": "friend_playin_updated", "data": {
        "user_id": me, "login": req.user["login"], "avatar": req.user["avatar"], "play_in": None}})
    return ok()


@route("POST", r"/api/playin/(\d+)/connect", auth=True)
def playin_connect(world, req, uid):
    # How a friend reaches the host's shared world: the host's relay session
    # and, the world being one machine, its LAN port on loopback as the
    # direct address (a real host advertises its own address in "ip").
    host = int(uid)
    shared = [(sid, r) for sid, r in getattr(world, "relays", {}).items()
              if r["host"] == host and r["proc"].returncode is None]
    if not shared:
        return reply(200, {"status": False, "message": "Друг сейчас не открыл мир для сети"})
    sid, r = shared[-1]
    connect = {"type": "relay", "session_id": sid, "relay": {"session_id": sid, "local_port": r["local_port"]}}
    ip = str((world.playin.get(host) or {}).get("ip") or "")
    if r["local_port"]:
        connect["direct"] = {"ip": ip.rsplit(":", 1)[0] if ip else "127.0.0.1", "port": r["local_port"]}
    return ok(connect=connect)


@route("GET", r"/api/playin/(\d+)", auth=True)
def playin_of(world, req, uid):
    return ok(play_in=world.playin.get(int(uid)) or (world.presence.get(int(uid)) or {}).get("play_in"))


# ---------------------------------------------------------------- messenger

def conv_view(world, conv, me):
    msgs = conv["messages"]
    last = msgs[-1] if msgs else None
    read = conv["read"].get(me, 0)
    view = {"id": conv["id"], "kind": conv["kind"], "title": conv["title"], "owner_user_id": conv["owner"],
            "member_count": len(conv["members"]), "max_members": 200 if conv["kind"] == 2 else 2,
            "last_seq": len(msgs), "last_message_at": last["created_at"] if last else conv["created_at"],
            "unread_count": max(0, len(msgs) - read),
            "members": [{**world.card(m, me), "role": member_role(conv, m), "joined_at": conv["created_at"],
                         "last_read_seq": conv["read"].get(m, 0)} for m in conv["members"]],
            "my": {"role": member_role(conv, me), "last_read_seq": read,
                   "last_delivered_seq": conv["delivered"].get(me, 0), "muted_until": 0, "archived": False,
                   "pinned": conv["id"] == 3, "draft": "", **conv.get("my", {}).get(me, {})},
            "policy_mode": 0, "created_at": conv["created_at"],
            "updated_at": last["created_at"] if last else conv["created_at"]}
    if last:
        view["last_message"] = last
    if conv.get("avatar_url"):
        view["avatar_url"] = conv["avatar_url"]
    if conv["kind"] == 1:
        peer = next(m for m in conv["members"] if m != me)
        view["peer"] = world.card(peer, me)
        view["peer_read_seq"] = conv["read"].get(peer, 0)
        view["title"] = world.users[peer]["login"]
    return view


# 1 owner, 2 administrator, 3 member.
def member_role(conv, uid):
    return 1 if uid == conv["owner"] else conv.get("roles", {}).get(uid, 3)


def my_conv(world, req, cid):
    conv = world.conversations.get(int(cid))
    if not conv or req.user["id"] not in conv["members"]:
        return None
    return conv


@route("GET", r"/api/msg/config", auth=True)
def msg_config(world, req):
    return ok(enabled=True, upgrade_required=False, minimum_supported_version="0.0.0", protocol_version=1,
              features={"attachments": True, "reactions": True, "stickers": True, "calls": True},
              limits={"max_message_length": 4000, "max_attachment_bytes": 64 << 20, "max_group_members": 200},
              quality={}, is_premium=req.user["vip"], policy_mode=0, disclosure={})


@route("GET", r"/api/msg/conversations", auth=True)
def msg_conversations(world, req):
    me = req.user["id"]
    convs = [conv_view(world, c, me) for c in world.conversations.values() if me in c["members"]]
    convs.sort(key=lambda c: -c["last_message_at"])
    return ok(conversations=convs, has_more=False, cursor="")


@route("GET", r"/api/msg/conversations/(\d+)", auth=True)
def msg_conversation(world, req, cid):
    conv = my_conv(world, req, cid)
    return conv and ok(conversation=conv_view(world, conv, req.user["id"]))


@route("POST", r"/api/msg/conversations/direct", auth=True)
def msg_direct(world, req):
    other = req.json().get("user_id")
    me = req.user["id"]
    if other not in world.users or other == me:
        return refused("user not found", 404)
    for c in world.conversations.values():
        if c["kind"] == 1 and set(c["members"]) == {me, other}:
            return ok(conversation=conv_view(world, c, me))
    return ok(conversation=conv_view(world, world.new_conversation(1, "", [me, other]), me))


@route("POST", r"/api/msg/conversations/group", auth=True)
def msg_group(world, req):
    b = req.json()
    members = [req.user["id"]] + [m for m in b.get("member_ids") or b.get("user_ids") or [] if m in world.users]
    conv = world.new_conversation(2, b.get("title", ""), members)
    conversation_changed(world, conv)
    return ok(conversation=conv_view(world, conv, req.user["id"]))


@route("GET", r"/api/msg/conversations/(\d+)/messages", auth=True)
def msg_list(world, req, cid):
    conv = my_conv(world, req, cid)
    if not conv:
        return None
    msgs = conv["messages"]
    limit = min(req.int_arg("limit", 50) or 50, 200)
    # The launcher names them before_seq, after_seq, around_seq.
    before, after, around = (req.int_arg(k + "_seq") or req.int_arg(k) for k in ("before", "after", "around"))
    if after:
        page = msgs[after: after + limit]
        more = after + limit < len(msgs)
    elif around:
        lo = max(0, around - 1 - limit // 2)
        page = msgs[lo: lo + limit]
        more = lo > 0
    else:
        end = before - 1 if before else len(msgs)
        lo = max(0, end - limit)
        page = msgs[lo:end]
        more = lo > 0
    return ok(messages=[m for m in page if not m.get("gone")], has_more=more)


@route("POST", r"/api/msg/conversations/(\d+)/messages", auth=True)
def msg_send(world, req, cid):
    conv = my_conv(world, req, cid)
    if not conv:
        return None
    b = req.json()
    cmid = b.get("client_message_id", "")
    for m in conv["messages"]:
        if cmid and m["client_message_id"] == cmid and m["sender_user_id"] == req.user["id"]:
            return ok(message=m, created=False)
    return ok(message=world.post_message(conv, req.user["id"], b), created=True)


@route("PATCH", r"/api/msg/messages/(\d+)", auth=True)
def msg_edit(world, req, mid):
    conv, m = world.message(int(mid))
    if not m or m["sender_user_id"] != req.user["id"]:
        return None
    m["body"] = req.json().get("body", "")
    m["edited_at"] = world.now()
    world.log_update(conv, "msg_edited", req.user["id"], {"message": m})
    return ok(message=m, created=False)


@route("DELETE", r"/api/msg/messages/(\d+)", auth=True)
def msg_delete(world, req, mid):
    conv, m = world.message(int(mid))
    if not m or m["sender_user_id"] != req.user["id"]:
        return None
    m["deleted"] = True
    m["body"] = ""
    world.log_update(conv, "msg_deleted", req.user["id"], {"message_id": m["id"], "seq": m["seq"]})
    return ok()


@route("POST", r"/api/msg/messages/(\d+)/reactions", auth=True)
def msg_react(world, req, mid):
    conv, m = world.message(int(mid))
    if not m or req.user["id"] not in conv["members"]:
        return None
    b = req.json()
    emoji, on, me = b.get("emoji", ""), b.get("on", True), req.user["id"]
    r = next((r for r in m["reactions"] if r["emoji"] == emoji), None)
    if on and not r:
        r = {"emoji": emoji, "count": 0, "users": []}
        m["reactions"].append(r)
    if r:
        users = set(r["users"])
        users.add(me) if on else users.discard(me)
        r["users"], r["count"] = sorted(users), len(users)
        m["reactions"] = [x for x in m["reactions"] if x["count"]]
    world.log_update(conv, "msg_reaction", me, {"message_id": m["id"], "seq": m["seq"], "reactions": m["reactions"]})
    return ok(reactions=[{**x, "me": me in x["users"]} for x in m["reactions"]])


@route("POST", r"/api/msg/messages/(\d+)/pin", auth=True)
def msg_pin(world, req, mid):
    conv, m = world.message(int(mid))
    if not m:
        return None
    m["pinned"] = bool(req.json().get("pinned"))
    for uid in conv["members"]:
        world.push(uid, {"type": "msg_pinned", "ts": world.now(),
                         "data": {"conversation_id": conv["id"], "payload": {"message_id": m["id"], "pinned": m["pinned"]}}})
    return ok()


@route("GET", r"/api/msg/conversations/(\d+)/pinned", auth=True)
def msg_pinned(world, req, cid):
    conv = my_conv(world, req, cid)
    return conv and ok(messages=[m for m in conv["messages"] if m.get("pinned")], has_more=False)


@route("GET", r"/api/msg/conversations/(\d+)/media", auth=True)
def msg_media(world, req, cid):
    conv = my_conv(world, req, cid)
    return conv and ok(messages=[m for m in conv["messages"] if m["attachments"]][-50:], has_more=False)


@route("POST", r"/api/msg/conversations/(\d+)/(read|delivered)", auth=True)
def msg_read(world, req, cid, what):
    conv = my_conv(world, req, cid)
    if not conv:
        return None
    seq = min(int(req.json().get("seq") or 0), len(conv["messages"]))
    me = req.user["id"]
    book = conv["read" if what == "read" else "delivered"]
    if seq > book.get(me, 0):
        book[me] = seq
        if what == "read":
            world.log_update(conv, "msg_read", me, {"user_id": me, "seq": seq, "read_at": world.now()})
        else:
            for uid in conv["members"]:
                world.push(uid, {"type": "msg_delivered", "ts": world.now(),
                                 "data": {"conversation_id": conv["id"], "payload": {"user_id": me, "seq": seq}}})
    return ok()


@route("POST", r"/api/msg/conversations/(\d+)/typing", auth=True)
def msg_typing(world, req, cid):
    conv = my_conv(world, req, cid)
    if not conv:
        return None
    for m in conv["members"]:
        if m != req.user["id"]:
            world.push(m, {"type": "msg_typing", "data": {"conversation_id": conv["id"], "user_id": req.user["id"],
                                                           "typing": bool(req.json().get("typing"))}})
    return ok()


@route("PATCH", r"/api/msg/conversations/(\d+)(/my)?", auth=True)
def msg_patch(world, req, cid, my):
    conv = my_conv(world, req, cid)
    if not conv:
        return None
    if not my and "title" in req.json():
        if conv["kind"] != 2 or member_role(conv, req.user["id"]) > 2:
            return refused("Переименовать группу может только её владелец или администратор", 403)
        conv["title"] = req.json()["title"]
        conversation_changed(world, conv)
    if my:
        # The member's own settings of the conversation, as conv_view shows them.
        keep = {k: v for k, v in req.json().items() if k in ("muted_until", "archived", "pinned", "draft")}
        conv.setdefault("my", {}).setdefault(req.user["id"], {}).update(keep)
    return ok()


# ---------------------------------------------------------------- groups

def conversation_changed(world, conv):
    """Each member's clients hear the conversation as that member sees it."""
    for m in conv["members"]:
        world.push(m, {"type": "msg_conversation_updated", "ts": world.now(),
                       "data": {"conversation_id": conv["id"], "payload": {"conversation": conv_view(world, conv, m)}}})


def conversation_removed(world, conv, uid):
    world.push(uid, {"type": "msg_conversation_removed", "ts": world.now(),
                     "data": {"conversation_id": conv["id"], "payload": {"conversation_id": conv["id"]}}})


def managed_group(world, req, cid, most=2):
    """The group, when the caller's role is at least most (1 owner, 2 administrator)."""
    conv = my_conv(world, req, cid)
    if not conv:
        return None, None
    if conv["kind"] != 2:
        return conv, refused("Это не группа")
    if member_role(conv, req.user["id"]) > most:
        return conv, refused("Недостаточно прав в группе", 403)
    return conv, None


def join_member(conv, uid):
    conv["members"].append(uid)
    conv.setdefault("roles", {})[uid] = 3
    conv["read"][uid] = conv["delivered"][uid] = 0


def drop_member(world, conv, uid):
    conv["members"] = [m for m in conv["members"] if m != uid]
    conv.get("roles", {}).pop(uid, None)
    if uid == conv["owner"] and conv["members"]:
        # The oldest administrator takes the group over, else the oldest member.
        admins = [m for m in conv["members"] if member_role(conv, m) == 2]
        conv["owner"] = (admins or conv["members"])[0]
    conversation_removed(world, conv, uid)
    conversation_changed(world, conv)


@route("POST", r"/api/msg/conversations/(\d+)/members", auth=True)
def msg_members_add(world, req, cid):
    conv, no = managed_group(world, req, cid)
    if no or not conv:
        return no
    fresh = [u for u in req.json().get("user_ids") or [] if u in world.users and u not in conv["members"]]
    if len(conv["members"]) + len(fresh) > 200:
        return refused("В группе не больше 200 участников")
    for u in fresh:
        join_member(conv, u)
    conversation_changed(world, conv)
    return ok()


@route("DELETE", r"/api/msg/conversations/(\d+)/members/(\d+)", auth=True)
def msg_member_remove(world, req, cid, uid):
    conv, no = managed_group(world, req, cid)
    if no or not conv:
        return no
    uid = int(uid)
    if uid not in conv["members"]:
        return refused("Такого участника в группе нет", 404)
    if member_role(conv, uid) <= member_role(conv, req.user["id"]):
        return refused("Недостаточно прав в группе", 403)
    drop_member(world, conv, uid)
    return ok()


@route("POST", r"/api/msg/conversations/(\d+)/members/(\d+)/role", auth=True)
def msg_member_role(world, req, cid, uid):
    conv, no = managed_group(world, req, cid, most=1)
    if no or not conv:
        return no
    uid, role = int(uid), req.json().get("role")
    if uid not in conv["members"] or uid == conv["owner"]:
        return refused("Роль этого участника изменить нельзя")
    if role not in (2, 3):
        return refused("Неизвестная роль")
    conv.setdefault("roles", {})[uid] = role
    conversation_changed(world, conv)
    return ok()


@route("POST", r"/api/msg/conversations/(\d+)/leave", auth=True)
def msg_leave(world, req, cid):
    conv = my_conv(world, req, cid)
    if not conv:
        return None
    if conv["kind"] != 2:
        return refused("Из личного чата выйти нельзя")
    drop_member(world, conv, req.user["id"])
    return ok()


@route("POST", r"/api/msg/conversations/join/([^/]+)", auth=True)
def msg_join(world, req, code):
    code = urllib.parse.unquote(code)
    conv = next((c for c in world.conversations.values() if code and c.get("invite") == code), None)
    if not conv:
        return refused("Приглашение не найдено или больше не действует", 404)
    me = req.user["id"]
    if me in conv["members"]:
        return ok(conversation_id=conv["id"], already=True)
    join_member(conv, me)
    conversation_changed(world, conv)
    return ok(conversation_id=conv["id"])


@route("POST", r"/api/msg/conversations/(\d+)/avatar", auth=True)
def msg_conv_avatar(world, req, cid):
    conv, no = managed_group(world, req, cid)
    if no or not conv:
        return no
    file = multipart(req).get("file")
    if not file or not file[2]:
        return refused("file is missing")
    conv["avatar"] = file[2]
    conv["avatar_version"] = conv.get("avatar_version", 0) + 1
    conv["avatar_url"] = f"{world.base}/files/conv-avatar/{conv['id']}.png?v={conv['avatar_version']}"
    conversation_changed(world, conv)
    return ok(avatar_url=conv["avatar_url"])


@route("GET", r"/files/conv-avatar/(\d+)\.png")
def conv_avatar(world, req, cid):
    conv = world.conversations.get(int(cid))
    return conv and conv.get("avatar") and reply(200, conv["avatar"], "image/png")


@route("POST", r"/api/msg/messages/(\d+)/forward", auth=True)
def msg_forward(world, req, mid):
    src, m = world.message(int(mid))
    me = req.user["id"]
    if not m or me not in src["members"] or m.get("deleted"):
        return None
    results = []
    for cid in req.json().get("conversation_ids") or []:
        conv = world.conversations.get(cid)
        if not conv or me not in conv["members"]:
            results.append({"conversation_id": cid, "error": "Нет доступа к этому чату"})
            continue
        copy = world._message(conv, me, m["body"], world.now(), cmid=f"fwd-{m['id']}-{len(conv['messages']) + 1}",
                              kind=m["kind"], payload=m.get("payload"))
        copy["attachments"] = list(m["attachments"])
        copy["forward_of_id"] = m["id"]
        conv["read"][me] = copy["seq"]
        world.log_update(conv, "msg_new", me, {"message": copy})
        results.append({"conversation_id": cid, "message_id": copy["id"]})
    return ok(results=results)


@route("POST", r"/api/msg/reports", auth=True)
def msg_report(world, req):
    b = req.json()
    if not b.get("reason"):
        return refused("Укажите причину жалобы")
    world.msg_reports.append({"by": req.user["id"], **{k: b.get(k) for k in
                              ("user_id", "conversation_id", "message_id", "reason", "text")}})
    return ok()


@route("GET", r"/api/msg/unread", auth=True)
def msg_unread(world, req):
    me = req.user["id"]
    views = [conv_view(world, c, me) for c in world.conversations.values() if me in c["members"]]
    return ok(unread=sum(v["unread_count"] for v in views), conversations=sum(1 for v in views if v["unread_count"]))


@route("POST", r"/api/msg/sync", auth=True)
def msg_sync(world, req):
    me = req.user["id"]
    b = req.json()
    known = b.get("known") or {}
    limit = b.get("limit") or 100
    convs, deltas = [], []
    for c in world.conversations.values():
        if me not in c["members"]:
            continue
        convs.append(conv_view(world, c, me))
        have = int(known.get(str(c["id"]), 0))
        fresh = c["messages"][have: have + limit]
        if fresh or have == 0:
            deltas.append({"conversation_id": c["id"], "messages": fresh or c["messages"][-limit:],
                           "has_more": have + limit < len(c["messages"]), "last_seq": len(c["messages"])})
    return ok(server_time=world.now(), conversations=convs, deltas=deltas)


@route("GET", r"/api/msg/updates", auth=True)
def msg_updates(world, req):
    me = req.user["id"]
    after, limit = req.int_arg("after"), min(req.int_arg("limit", 200) or 200, 500)
    mine = [u for u in world.updates if u["id"] > after and me in world.conversations[u["conversation_id"]]["members"]]
    last = world.updates[-1]["id"] if world.updates else 0
    return ok(gap=False, events=mine[:limit], has_more=len(mine) > limit,
              last_id=mine[:limit][-1]["id"] if mine[:limit] else max(after, last), server_time=world.now())


@route("GET", r"/api/msg/search", auth=True)
def msg_search(world, req):
    text = req.arg("q") or req.arg("text") or req.arg("query")
    me = req.user["id"]
    only = req.int_arg("conversation_id")
    before = req.int_arg("before_id")
    found = [m for c in world.conversations.values() if me in c["members"] and (not only or c["id"] == only)
             for m in c["messages"] if text and not m.get("deleted") and text.lower() in m["body"].lower()
             and (not before or m["id"] < before)]
    # Newest last, as the service answers; older ones page by before_id.
    found.sort(key=lambda m: m["id"])
    limit = req.int_arg("limit", 50) or 50
    return ok(messages=found[-limit:], has_more=len(found) > limit)


@route("POST", r"/api/msg/attachments", auth=True)
def msg_upload(world, req):
    parts = multipart(req)
    file = parts.get("file")
    if not file:
        return refused("file is missing")
    name, ctype, data = file
    kind = (parts.get("kind") or (None, "", b"file"))[2].decode() or "file"
    aid = world.new_id()
    mime = ctype or "application/octet-stream"
    world.attachments[aid] = {"id": aid, "kind": {"image": 1, "video": 2, "voice": 4}.get(kind, 3), "mime": mime,
                              "file_name": name or "file", "size": len(data), "bytes": data, "owner": req.user["id"]}
    if mime.startswith("image/"):
        world.attachments[aid]["preview"] = data
    return ok(attachment=world.attachment_card(aid))


@route("GET", r"/api/msg/attachments/(\d+)", auth=True)
def msg_attachment(world, req, aid):
    a = world.attachments.get(int(aid))
    if not a:
        return None
    data = a.get("preview", a["bytes"]) if req.arg("preview") in ("1", "true") else a["bytes"]
    return reply(200, data, a["mime"])


def sticker_packs(world, uid):
    """The store's packs as the user sees them: installed ones in the user's order."""
    def sticker(pid, sid, emoji):
        return {"id": sid, "pack_id": pid, "emoji": emoji, "format": "png",
                "url": f"{world.base}/files/sticker/{sid}.png", "width": 128, "height": 128, "size": 300}
    mine = getattr(world, "sticker_order", {}).get(uid, [1])
    packs = [{"id": 1, "slug": "devworld", "title": "Кубики", "animated": False, "vip_only": False,
              "sticker_count": 2, "install_count": 10,
              "stickers": [sticker(1, 11, "😀"), sticker(1, 12, "🔥")]},
             {"id": 2, "slug": "mobs", "title": "Мобы", "animated": False, "vip_only": False,
              "sticker_count": 3, "install_count": 4,
              "stickers": [sticker(2, 21, "🐷"), sticker(2, 22, "🐔"), sticker(2, 23, "💀")]}]
    for p in packs:
        p["installed"] = p["id"] in mine
        p["position"] = mine.index(p["id"]) + 1 if p["installed"] else 0
    return packs


@route("POST", r"/api/msg/blocks", auth=True)
def msg_block(world, req):
    b = req.json()
    uid = b.get("user_id")
    if uid not in world.users or uid == req.user["id"]:
        return refused("user not found", 404)
    world.blocks.setdefault(req.user["id"], {})[uid] = {
        "user": world.card(uid, req.user["id"]), "reason": b.get("reason", ""), "created_at": world.now()}
    return ok()


@route("DELETE", r"/api/msg/blocks/(\d+)", auth=True)
def msg_unblock(world, req, uid):
    world.blocks.get(req.user["id"], {}).pop(int(uid), None)
    return ok()


@route("GET", r"/api/msg/(blocks|stickers/store|stickers/packs)", auth=True)
def msg_lists(world, req, what):
    if what == "blocks":
        return ok(blocks=list(world.blocks.get(req.user["id"], {}).values()))
    packs = sticker_packs(world, req.user["id"])
    if what == "stickers/packs":
        # The account's packs list their stickers; the store lists covers only.
        return ok(packs=sorted((p for p in packs if p["installed"]), key=lambda p: p["position"]))
    return ok(packs=[{k: v for k, v in p.items() if k != "stickers"} for p in packs])


@route("GET", r"/api/msg/stickers/packs/(\d+)", auth=True)
def msg_sticker_pack(world, req, pid):
    pack = next((p for p in sticker_packs(world, req.user["id"]) if p["id"] == int(pid)), None)
    return pack and ok(pack=pack)


def set_sticker_order(world, uid, order):
    world.sticker_order = getattr(world, "sticker_order", {})
    world.sticker_order[uid] = order
    world.push(uid, {"type": "msg_sticker_packs_updated", "data": {"pack_ids": order}, "ts": world.now()})


@route("POST", r"/api/msg/stickers/packs/(\d+)/install", auth=True)
def msg_sticker_install(world, req, pid):
    order = [p["id"] for p in sorted((p for p in sticker_packs(world, req.user["id"]) if p["installed"]),
                                     key=lambda p: p["position"])]
    if int(pid) not in (1, 2):
        return None
    if int(pid) not in order:
        set_sticker_order(world, req.user["id"], order + [int(pid)])
    return ok()


@route("DELETE", r"/api/msg/stickers/packs/(\d+)/install", auth=True)
def msg_sticker_uninstall(world, req, pid):
    order = [p["id"] for p in sorted((p for p in sticker_packs(world, req.user["id"]) if p["installed"]),
                                     key=lambda p: p["position"])]
    set_sticker_order(world, req.user["id"], [p for p in order if p != int(pid)])
    return ok()


@route("PUT", r"/api/msg/stickers/order", auth=True)
def msg_sticker_order(world, req):
    mine = {p["id"] for p in sticker_packs(world, req.user["id"]) if p["installed"]}
    order = [int(p) for p in req.json().get("pack_ids") or [] if int(p) in mine]
    set_sticker_order(world, req.user["id"], order + [p for p in sorted(mine) if p not in order])
    return ok()


@route("GET", r"/api/msg/prefs", auth=True)
def msg_prefs(world, req):
    return ok(prefs=getattr(world, "prefs", {}).get(req.user["id"], {"v": 1, "hide_ip": False}))


@route("PUT", r"/api/msg/prefs", auth=True)
def msg_prefs_put(world, req):
    world.prefs = getattr(world, "prefs", {})
    world.prefs[req.user["id"]] = req.json()
    return ok(prefs=world.prefs[req.user["id"]])


@route("GET", r"/api/msg/link-preview", auth=True)
def msg_link_preview(world, req):
    return ok(preview={"url": req.arg("url"), "title": "DevWorld", "description": "Страница для разработки",
                       "site_name": "devworld.test", "status": "ok"})


# ---------------------------------------------------------------- calls
# Shaped as the launcher's call records: a call with its participants (each
# a user card with the media flags), the connect record for the asking
# client, and frames whose data carries the call as payload.

def call_member_ids(world, call):
    return world.conversations[call["conversation_id"]]["members"]


def call_participant(world, call, uid, status):
    return {**world.card(uid), "device_id": "", "peer_id": f"peer-{call['id']}-{uid}", "status": status,
            "transport": "none", "audio": True, "video": False, "screen": False, "muted": False,
            "deafened": False, "tier": "free", "joined_at": world.now() if status == "joined" else 0}


def call_connect(world, call, uid):
    # No STUN or TURN: the world's clients reach each other on loopback.
    return {"call_id": call["id"], "peer_id": f"peer-{call['id']}-{uid}", "ice_servers": [],
            "ice_transport_policy": "all", "topology": "p2p",
            "quality": {"tier": "free", "max_width": 1280, "max_height": 720, "max_fps": 30,
                        "max_video_kbps": 1500, "audio_kbps": 32},
            "codec_order": ["opus", "vp8"], "simulcast_layers": 1, "keyframe_interval_sec": 2, "capture": False,
            "ice_expires_at": world.now() + 3600}


def call_push(world, call, kind, actor, payload=None):
    world.call_events = getattr(world, "call_events", 0) + 1
    call["version"] += 1
    frame = {"type": kind, "data": {"payload": payload if payload is not None else {"call": call},
                                    "actor_user_id": actor, "device_id": "", "event_id": f"ev-{world.call_events}"}}
    for m in call_member_ids(world, call):
        if kind != "call_incoming" or m != actor:
            world.push(m, frame)


def call_end(world, call, status, reason):
    call["status"], call["end_reason"], call["ended_at"] = status, reason, world.now()


def call_of(world, req, cid):
    call = world.calls.get(cid)
    if not call or req.user["id"] not in call_member_ids(world, call):
        return None
    return call


@route("POST", r"/api/calls", auth=True)
def call_start(world, req):
    b = req.json()
    me = req.user["id"]
    conv = world.conversations.get(int(b.get("conversation_id") or 0))
    other = int(b.get("user_id") or 0)
    if not conv and other:
        conv = next((c for c in world.conversations.values()
                     if c["kind"] == 1 and sorted(c["members"]) == sorted([me, other])), None)
    if not conv or me not in conv["members"]:
        return refused("conversation not found", 404)
    busy = next((c for c in world.calls.values() if c["conversation_id"] == conv["id"] and c["status"] in
                 ("ringing", "active")), None)
    if busy:
        return refused("в этом разговоре уже идёт звонок", 409)
    cid = f"call-{world.new_id()}"
    call = {"id": cid, "kind": 1 if conv["kind"] == 1 else 2, "conversation_id": conv["id"],
            "initiator_user_id": me, "status": "ringing", "topology": "p2p",
            "media_flags": 3 if b.get("video") else 1, "started_at": world.now(), "participants": [],
            "version": 1, "capture": False, "sfu_only": False, "watch": None}
    call["participants"] = [call_participant(world, call, m, "joined" if m == me else "ringing")
                            for m in conv["members"]]
    world.calls[cid] = call
    call_push(world, call, "call_incoming", me)
    return ok(call=call_view(call), connect=call_connect(world, call, me))


def call_view(call):
    return {k: v for k, v in call.items() if k != "watch"}


@route("GET", r"/api/calls/active", auth=True)
def calls_active(world, req):
    me = req.user["id"]
    mine = [c for c in world.calls.values() if c["status"] in ("ringing", "active") and
            me in call_member_ids(world, c)]
    current = next((c for c in mine if any(p["user_id"] == me and p["status"] == "joined"
                                           for p in c["participants"])), None)
    incoming = [call_view(c) for c in mine if c is not current and c["status"] == "ringing"]
    return ok(current=call_view(current) if current else None,
              connect=call_connect(world, current, me) if current else None, incoming=incoming)


@route("GET", r"/api/calls/history", auth=True)
def calls_history(world, req):
    me = req.user["id"]
    conv = int(req.arg("conversation_id") or 0)
    done = [call_view(c) for c in world.calls.values() if c["status"] not in ("ringing", "active") and
            me in call_member_ids(world, c) and (not conv or c["conversation_id"] == conv)]
    return ok(calls=sorted(done, key=lambda c: -c["started_at"]))


@route("POST", r"/api/calls/uplink-probe", auth=True)
def uplink_probe(world, req):
    return ok(bytes=len(req.body))


@route("GET", r"/api/calls/([^/]+)", auth=True)
def call_get(world, req, cid):
    call = call_of(world, req, cid)
    if not call:
        return refused("call not found", 404)
    return ok(call=call_view(call), connect=call_connect(world, call, req.user["id"]))


@route("GET", r"/api/calls/([^/]+)/ice", auth=True)
def call_ice(world, req, cid):
    if not call_of(world, req, cid):
        return refused("call not found", 404)
    return ok(ice_servers=[], ice_expires_at=world.now() + 3600)


@route("POST", r"/api/calls/([^/]+)/(accept|join|decline|leave|heartbeat|media|invite|kick|topology)", auth=True)
def call_action(world, req, cid, action):
    call = call_of(world, req, cid)
    if not call:
        return refused("call not found", 404)
    me = req.user["id"]
    b = req.json() if req.body else {}
    mine = next(p for p in call["participants"] if p["user_id"] == me)
    over = call["status"] not in ("ringing", "active")
    if over and action in ("accept", "join"):
        return refused("звонок уже завершён", 409)
    if action in ("accept", "join"):
        mine.update(status="joined", joined_at=world.now(), video=bool(b.get("video")))
        if call["status"] == "ringing":
            call["status"], call["answered_at"] = "active", world.now()
        call_push(world, call, "call_state", me)
        return ok(call=call_view(call), connect=call_connect(world, call, me))
    if action in ("heartbeat", "media"):
        for k in ("audio", "video", "screen", "muted", "deafened"):
            if k in b:
                mine[k] = bool(b[k])
        if action == "heartbeat":
            mine["transport"] = b.get("transport") or mine["transport"]
            mine["quality"] = "good" if b.get("quality") else mine.get("quality", "")
            return ok(version=call["version"])
        call_push(world, call, "call_state", me)
        return ok()
    if action in ("invite", "kick") and me != call["initiator_user_id"]:
        return refused("only the call's initiator can do that", 403)
    if action in ("invite", "kick") and over:
        return refused("звонок уже завершён", 409)
    if action in ("invite", "kick"):
        # Invite rings again a member who is out of the call; kick puts one out.
        wanted = [int(u) for u in (b.get("user_ids") or [])] if action == "invite" else [int(b.get("user_id") or 0)]
        for p in call["participants"]:
            if p["user_id"] in wanted and p["user_id"] != me:
                if action == "kick" and p["status"] in ("joined", "ringing"):
                    p["status"] = "kicked"
                elif action == "invite" and p["status"] not in ("joined", "ringing"):
                    p["status"] = "ringing"
    if action in ("invite", "kick", "topology"):
        if action == "topology":
            call["topology"] = b.get("topology") or call["topology"]
        call_push(world, call, "call_state", me)
        return ok()
    if over:
        return ok()
    if action == "decline":
        mine["status"] = "declined"
        if not any(p["status"] in ("ringing", "joined") and p["user_id"] != call["initiator_user_id"]
                   for p in call["participants"]):
            call_end(world, call, "declined", "declined")
    else:
        mine["status"] = "left"
        joined = [p for p in call["participants"] if p["status"] == "joined"]
        if call["status"] == "ringing" and me == call["initiator_user_id"]:
            call_end(world, call, "missed", b.get("reason") or "cancelled")
        elif len(joined) < 2 and call["status"] == "active":
            call_end(world, call, "ended", b.get("reason") or "hangup")
    call_push(world, call, "call_ended" if call["status"] not in ("ringing", "active") else "call_state", me)
    return ok()


@route("GET", r"/api/calls/([^/]+)/watch", auth=True)
def call_watch_get(world, req, cid):
    call = call_of(world, req, cid)
    if not call:
        return refused("call not found", 404)
    return ok(watch=call["watch"])


@route("POST", r"/api/calls/([^/]+)/watch", auth=True)
def call_watch_post(world, req, cid):
    call = call_of(world, req, cid)
    if not call:
        return refused("call not found", 404)
    if call["status"] not in ("ringing", "active"):
        return refused("звонок уже завершён", 409)
    state = req.json()
    if not isinstance(state, dict):
        return refused("bad watch state", 400)
    world.call_events = getattr(world, "call_events", 0) + 1
    state = {**state, "rev": world.call_events, "by_user_id": req.user["id"], "at_ms": int(time.time() * 1000)}
    call["watch"] = state
    call_push(world, call, "call_watch", req.user["id"], {"call_id": cid, "watch": state})
    return ok(watch=state)


# Signalling goes over the realtime socket: pack sync addresses a frame by
# "target_user_id" (passed on without it, with "from_user_id" added), the
# call page by "to" (passed on with "from").
def relay_signal(world, sender, frame):
    if play_with_frame(world, sender, frame):
        return True
    if broadcaster.intercept(world, sender, frame):
        return True
    target = frame.get("target_user_id")
    if isinstance(target, int) and target in world.users:
        out = {k: v for k, v in frame.items() if k != "target_user_id"}
        out["from_user_id"] = sender
        world.push(target, out)
        return True
    to = frame.get("to") or frame.get("to_user_id") or (frame.get("data") or {}).get("to_user_id")
    if isinstance(to, int) and to in world.users:
        out = dict(frame)
        out["from"] = sender
        world.push(to, out)
        return True
    return False


# The play-with group of a hosted world: each guest reports how it reaches
# the host; the host and every guest hear the whole list. A guest that left
# stays listed as "disconnected", so the list never shrinks to nothing
# (which the launcher would not apply).
def play_with_list(world, host):
    members = world.play_with.get(host, {})
    return [dict(world.card(uid), nickname=world.users[uid]["login"], has_license=False, **m)
            for uid, m in members.items() if uid in world.users]


def play_with_frame(world, sender, frame):
    kind = frame.get("type")
    if kind == "play_with_report":
        d = frame.get("data") or {}
        host = d.get("host_user_id")
        if host not in world.users:
            return True
        group = world.play_with.setdefault(host, {})
        group[sender] = {"connect_type": d.get("connect_type", ""), "status": d.get("status", "")}
        out = {"host_user_id": host, "play_with": play_with_list(world, host)}
        world.push(sender, {"type": "play_with_report_ok", "request_id": frame.get("request_id", ""), "data": out})
        for uid in [host] + [u for u in group if u != sender]:
            world.push(uid, {"type": "play_with_joined" if d.get("status") == "connected" else "play_with_left",
                             "data": out})
        return True
    if kind == "play_with_list_request":
        host = frame.get("host_user_id") or sender
        world.push(sender, {"type": "play_with_list", "request_id": frame.get("request_id", ""),
                            "data": {"host_user_id": host, "play_with": play_with_list(world, host)}})
        return True
    return False


# ---------------------------------------------------------------- pack sync: sessions and file channels

@route("POST", r"/api/sessions/create", auth=True)
def session_create(world, req):
    b = req.json()
    me, target = req.user["id"], b.get("target_user_id")
    if target not in world.users:
        return refused("target user not found", 404)
    sid = f"sess-{world.new_id()}"
    session = {"session_id": sid, "kind": b.get("kind"), "status": "pending", "host_user_id": me,
               "peer_user_id": target, "preferred_order": b.get("preferred_order", []), "files": b.get("files"),
               "host_peer_id": f"host_{me}", "peer_peer_id": f"peer_{target}"}
    connect = {"session_id": sid, "kind": "files", "preferred_order": b.get("preferred_order", [])}
    if b.get("direct"):
        session["direct"] = connect["direct"] = b["direct"]
    world.sessions[sid] = {"session": session, "connect": connect}
    world.push(target, {"type": "session_requested", "data": {"from_user_id": me, "session": session}})
    return ok(session=session, connect=connect)


@route("POST", r"/api/sessions/([^/]+)/(join|report)", auth=True)
def session_op(world, req, sid, op):
    s = world.sessions.get(sid)
    if not s or req.user["id"] not in (s["session"]["host_user_id"], s["session"]["peer_user_id"]):
        return None
    if op == "join":
        return ok(session=s["session"], connect=s["connect"])
    s["session"]["status"] = req.json().get("status") or s["session"]["status"]
    return ok(session=s["session"])


@route("POST", r"/api/files/channel/create", auth=True)
def channel_create(world, req):
    b = req.json()
    cid = f"ch-{world.new_id()}"
    grant = {"channel_id": cid, "relay_id": "relay-1", "ip": "127.0.0.1", "port": world.relay_port,
             "speed_limit": 0, "expires_at": world.now() + 300, "secret_message": f"secret-{cid}"}
    world.file_channels[cid] = {"grant": grant, "files": b.get("files", [])}
    world.push(b.get("receiver_user_id"), {"type": "channel_created", "event": {
        "type": "channel_created", "channel_id": cid, "relay_id": "relay-1", "sender_user_id": req.user["id"],
        "receiver_user_id": b.get("receiver_user_id"), "build_uuid": b.get("build_uuid", ""),
        "build_fingerprint": b.get("build_fingerprint", ""), "status": "created", "files": b.get("files", []),
        "expires_at": grant["expires_at"]}})
    return grant


@route("POST", r"/api/files/channel/(join|cancel)", auth=True)
def channel_op(world, req, op):
    ch = world.file_channels.get(req.json().get("channel_id"))
    if not ch:
        return None
    return dict(ch["grant"], files=ch["files"]) if op == "join" else ok()


AVATAR_COLOURS = [(231, 76, 60), (46, 204, 113), (52, 152, 219), (241, 196, 15), (155, 89, 182)]


@route("GET", r"/files/avatar/(\d+)\.png")
def avatar(world, req, uid):
    return reply(200, png(64, 64, AVATAR_COLOURS[int(uid) % len(AVATAR_COLOURS)]), "image/png")


def decode(frame):
    try:
        v = json.loads(frame)
        return v if isinstance(v, dict) else None
    except ValueError:
        return None


@route("GET", r"/")
def root(world, req):
    # The launcher's reachability probe asks the API's root.
    return {"status": True, "service": "devworld"}
