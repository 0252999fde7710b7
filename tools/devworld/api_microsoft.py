# With --public: Microsoft's sign-in (the token endpoint of the browser
# sign-in), Xbox Live and XSTS, Minecraft services and Microsoft Graph, as
# far as the launcher's chain reads them. The Microsoft account is the
# first seeded user's, who owns the game.
import base64
import hashlib
import html
import secrets
import urllib.parse

from routes import route
from wire import reply

MS_PREFIX = {"login.microsoftonline.com": "/ms/login", "user.auth.xboxlive.com": "/ms/xbox",
             "xsts.auth.xboxlive.com": "/ms/xsts", "api.minecraftservices.com": "/ms/minecraft",
             "graph.microsoft.com": "/ms/graph"}


def _public(world):
    return getattr(world, "public", False)


def _secret(kind, world):
    value = f"{kind}-{world.new_id()}-{secrets.token_hex(12)}"
    if not hasattr(world, "ms_issued"):
        world.ms_issued = []
    world.ms_issued.append(value)
    return value


def _pending(world):
    """Codes the consent page handed out, by code: what the token request must repeat."""
    if not hasattr(world, "ms_codes"):
        world.ms_codes = {}
        world.ms_minecraft_tokens = set()
    return world.ms_codes


def _oauth_error(code, text):
    return reply(400, {"error": code, "error_description": text, "error_codes": [70000], "timestamp": "",
                       "trace_id": "", "correlation_id": ""})


# The browser half of the sign-in: the authorize address shows a consent
# page whose two answers go back to the launcher's loopback page as the
# identity platform sends them, a code or access_denied, with the state.
@route("GET", r"/ms/login/([^/]+)/oauth2/v2\.0/authorize")
def ms_authorize(world, req, tenant):
    if not _public(world):
        return None
    q = req.query
    if q.get("response_type") != "code" or not q.get("client_id") or not q.get("redirect_uri") \
            or q.get("code_challenge_method") != "S256" or not q.get("code_challenge"):
        return reply(400, b"<html><body>AADSTS900144: the request is missing a parameter</body></html>",
                     "text/html; charset=utf-8")
    base = f"{world.base}/ms/login/{urllib.parse.quote(tenant)}/oauth2/v2.0/authorize/answer?"
    links = {a: base + urllib.parse.urlencode({**q, "answer": a}) for a in ("accept", "deny")}
    page = ("<!doctype html><html><head><meta charset=\"utf-8\"><title>Permissions requested</title></head><body>"
            f"<p>Let this app access your info? ({html.escape(world.users[1]['email'])})</p>"
            f"<a id=\"accept\" href=\"{html.escape(links['accept'])}\">Yes</a> "
            f"<a id=\"deny\" href=\"{html.escape(links['deny'])}\">No</a></body></html>")
    return reply(200, page.encode(), "text/html; charset=utf-8")


@route("GET", r"/ms/login/([^/]+)/oauth2/v2\.0/authorize/answer")
def ms_authorize_answer(world, req, tenant):
    if not _public(world):
        return None
    q = req.query
    back = {"state": q.get("state", "")}
    if q.get("answer") == "accept":
        code = _secret("ms-code", world)
        _pending(world)[code] = {"client_id": q.get("client_id"), "redirect_uri": q.get("redirect_uri"),
                                 "challenge": q.get("code_challenge")}
        back = {"code": code, **back}
    else:
        back = {"error": "access_denied", "error_description": "The user has denied access to the scope requested "
                "by the client application.", **back}
    sep = "&" if "?" in q.get("redirect_uri", "") else "?"
    return reply(302, b"", "text/html", headers=[("Location", q.get("redirect_uri", "") + sep +
                                                   urllib.parse.urlencode(back))])


@route("POST", r"/ms/login/([^/]+)/oauth2/v2\.0/token")
def ms_token(world, req, tenant):
    if not _public(world):
        return None
    form = {k: v[0] for k, v in urllib.parse.parse_qs(req.body.decode("utf-8", "replace")).items()}
    grant = form.get("grant_type")
    if grant == "authorization_code":
        issued = _pending(world).pop(form.get("code", ""), None)
        if not issued:
            return _oauth_error("invalid_grant", "AADSTS70000: The provided authorization code is invalid.")
        verifier = form.get("code_verifier", "").encode()
        challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier).digest()).rstrip(b"=").decode()
        if challenge != issued["challenge"]:
            return _oauth_error("invalid_grant", "AADSTS501481: The Code_Verifier does not match the code_challenge.")
        if form.get("client_id") != issued["client_id"] or form.get("redirect_uri") != issued["redirect_uri"]:
            return _oauth_error("invalid_grant", "AADSTS70000: The request does not match the authorization code.")
    elif grant != "refresh_token":
        return reply(400, {"error": "unsupported_grant_type", "error_description": "devworld: unknown grant"})
    return {"token_type": "Bearer", "scope": "XboxLive.signin offline_access", "expires_in": 3600,
            "access_token": _secret("ms-access", world), "refresh_token": _secret("ms-refresh", world)}


def _xbox(token):
    return {"IssueInstant": "2025-12-19T00:00:00Z", "NotAfter": "2025-12-20T00:00:00Z", "Token": token,
            "DisplayClaims": {"xui": [{"uhs": "devworld-uhs"}]}}


@route("POST", r"/ms/xbox/user/authenticate")
def xbox_user(world, req):
    return _public(world) and _xbox(_secret("xbl", world)) or None


@route("POST", r"/ms/xsts/xsts/authorize")
def xsts(world, req):
    return _public(world) and _xbox(_secret("xsts", world)) or None


@route("POST", r"/ms/minecraft/authentication/login_with_xbox")
def mc_login(world, req):
    if not _public(world):
        return None
    token = _secret("mc-access", world)
    _pending(world)
    world.ms_minecraft_tokens.add(token)
    return {"username": world.users[1]["uuid"], "roles": [], "access_token": token,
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
