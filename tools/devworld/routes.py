# The world's route table: handlers register by method and path pattern;
# a handler gets the world, the request and the pattern's groups, and
# returns a reply tuple (wire.reply), a dict/list (200 JSON) or None (404).
import asyncio
import json
import re
import urllib.parse

from wire import reply

ROUTES = []


def route(method, pattern, auth=False):
    rx = re.compile("^" + pattern + "$")

    def add(fn):
        ROUTES.append((method, rx, auth, fn))
        return fn

    return add


class Request:
    def __init__(self, method, target, headers, body):
        url = urllib.parse.urlsplit(target)
        self.method = method
        self.target = target
        self.path = url.path
        self.query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        self.headers = headers
        self.body = body
        self.user = None  # the seeded user the bearer names
        self.token = ""
        auth = headers.get("Authorization", "")
        if auth.lower().startswith("bearer "):
            self.token = auth[7:].strip()

    def json(self):
        if not self.body:
            return {}
        try:
            v = json.loads(self.body)
        except ValueError:
            return {}
        return v if isinstance(v, dict) else {"_": v}

    def arg(self, key, default=""):
        return self.query.get(key, default)

    def int_arg(self, key, default=0):
        try:
            return int(self.query.get(key, default) or default)
        except ValueError:
            return default


def invalid_token():
    return reply(401, {"status": False, "message": "invalid token"})


def not_found():
    return reply(404, {"status": False, "message": "not found"})


def dispatch(world, req):
    for method, rx, auth, fn in ROUTES:
        if method != req.method and not (method == "GET" and req.method == "HEAD"):
            continue
        m = rx.match(req.path)
        if not m:
            continue
        if auth and req.user is None:
            return invalid_token()
        out = fn(world, req, *m.groups())
        if asyncio.iscoroutine(out):
            return out
        return as_reply(out)
    return not_found()


def as_reply(out):
    if out is None:
        return not_found()
    if isinstance(out, (dict, list)):
        return reply(200, out)
    return out


async def finish(out):
    """A handler's reply, awaited when the handler is a coroutine."""
    if asyncio.iscoroutine(out):
        return as_reply(await out)
    return out


def multipart(req):
    """The parts of a multipart/form-data body: name -> (filename, content_type, bytes)."""
    ctype = req.headers.get("Content-Type", "")
    m = re.search(r'boundary="?([^";]+)"?', ctype)
    if not m:
        return {}
    boundary = b"--" + m.group(1).encode()
    parts = {}
    for chunk in req.body.split(boundary)[1:]:
        if chunk.startswith(b"--"):
            break
        head, _, data = chunk.lstrip(b"\r\n").partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        heads = {}
        for line in head.decode("utf-8", "replace").split("\r\n"):
            k, _, v = line.partition(":")
            heads[k.strip().lower()] = v.strip()
        disp = heads.get("content-disposition", "")
        name = re.search(r'name="([^"]*)"', disp)
        fname = re.search(r'filename="([^"]*)"', disp)
        if name:
            parts[name.group(1)] = (fname.group(1) if fname else None, heads.get("content-type", ""), data)
    return parts
