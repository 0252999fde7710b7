# With --public: Microsoft's sign-in (the token endpoint of the browser
# sign-in), Xbox Live and XSTS, Minecraft services and Microsoft Graph, as
# far as the launcher's chain reads them. The Microsoft account is the
# first seeded user's, who owns the game.
from routes import route
from wire import reply

MS_PREFIX = {"login.microsoftonline.com": "/ms/login", "user.auth.xboxlive.com": "/ms/xbox",
             "xsts.auth.xboxlive.com": "/ms/xsts", "api.minecraftservices.com": "/ms/minecraft",
             "graph.microsoft.com": "/ms/graph"}


def _public(world):
    return getattr(world, "public", False)


@route("POST", r"/ms/login/([^/]+)/oauth2/v2\.0/token")
def ms_token(world, req, tenant):
    if not _public(world):
        return None
    body = req.body.decode("utf-8", "replace")
    form = dict(p.split("=", 1) for p in body.split("&") if "=" in p)
    if form.get("grant_type") not in ("authorization_code", "refresh_token"):
        return reply(400, {"error": "unsupported_grant_type", "error_description": "devworld: unknown grant"})
    n = world.new_id()
    return {"token_type": "Bearer", "scope": "XboxLive.signin offline_access", "expires_in": 3600,
            "access_token": f"ms-access-{n}", "refresh_token": f"ms-refresh-{n}"}


def _xbox(token):
    return {"IssueInstant": "2025-12-19T00:00:00Z", "NotAfter": "2025-12-20T00:00:00Z", "Token": token,
            "DisplayClaims": {"xui": [{"uhs": "devworld-uhs"}]}}


@route("POST", r"/ms/xbox/user/authenticate")
def xbox_user(world, req):
    return _public(world) and _xbox(f"xbl-{world.new_id()}") or None


@route("POST", r"/ms/xsts/xsts/authorize")
def xsts(world, req):
    return _public(world) and _xbox(f"xsts-{world.new_id()}") or None


@route("POST", r"/ms/minecraft/authentication/login_with_xbox")
def mc_login(world, req):
    if not _public(world):
        return None
    return {"username": world.users[1]["uuid"], "roles": [], "access_token": f"mc-access-{world.new_id()}",
            "token_type": "Bearer", "expires_in": 86400}


@route("GET", r"/ms/minecraft/entitlements/mcstore")
def mc_entitlements(world, req):
    return _public(world) and {"items": [{"name": "product_minecraft", "signature": "x"},
                                          {"name": "game_minecraft", "signature": "x"}], "signature": "x"} or None


@route("GET", r"/ms/minecraft/minecraft/profile")
def mc_profile(world, req):
    if not _public(world):
        return None
    u = world.users[1]
    return {"id": u["uuid"].replace("-", ""), "name": u["login"].capitalize(), "skins": [
        {"id": "s1", "state": "ACTIVE", "url": f"{world.base}/files/icon/skin-{u['id']}.png", "variant": "CLASSIC"}],
        "capes": []}


@route("GET", r"/ms/graph/v1\.0/me")
def graph_me(world, req):
    if not _public(world):
        return None
    return {"mail": world.users[1]["email"], "userPrincipalName": world.users[1]["email"], "otherMails": []}
