# Web pages a test publishes on the world, and the messenger's link
# previews of them: the preview is read from the page's og: meta tags as a
# preview service reads a real site's, its picture served under the
# preview's own key. Links elsewhere get the generic preview.
import hashlib
import html.parser
import urllib.parse

import routes
from routes import route
from wire import reply


def _pages(world):
    return world.__dict__.setdefault("link_pages", {})


def _images(world):
    return world.__dict__.setdefault("link_images", {})


class _Meta(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.og = {}
        self.title = ""
        self._in_title = False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "meta" and (a.get("property") or "").startswith("og:"):
            self.og.setdefault(a["property"][3:], a.get("content") or "")
        self._in_title = tag == "title"

    def handle_endtag(self, tag):
        if tag == "title":
            self._in_title = False

    def handle_data(self, data):
        if self._in_title:
            self.title += data


@route("PUT", r"/pages/([\w.-]+)")
def put_page(world, req, name):
    _pages(world)[name] = req.body
    return {"ok": True, "url": f"{world.base}/pages/{name}"}


@route("GET", r"/pages/([\w.-]+)")
def get_page(world, req, name):
    page = _pages(world).get(name)
    if page is None:
        return None
    return reply(200, page, content_type="text/html; charset=utf-8")


@route("GET", r"/api/msg/link-preview", auth=True)
def link_preview(world, req):
    url = req.arg("url")
    u = urllib.parse.urlsplit(url)
    name = u.path[len("/pages/"):] if u.path.startswith("/pages/") else ""
    page = _pages(world).get(name) if url.startswith(world.base + "/pages/") else None
    if page is None:
        # Imported here: importing it first would put its routes, this
        # one's generic twin among them, ahead of these.
        import api_social
        return api_social.msg_link_preview(world, req)
    meta = _Meta()
    meta.feed(page.decode("utf-8", "replace"))
    preview = {"url": url, "title": meta.og.get("title") or meta.title.strip(), "status": "ok"}
    for key in ("description", "site_name"):
        if meta.og.get(key):
            preview[key] = meta.og[key]
    image = meta.og.get("image", "")
    if image:
        key = hashlib.sha256(image.encode()).hexdigest()
        _images(world)[key] = image
        preview["image_url"] = f"{world.base}/api/msg/link-previews/{key}/image"
    return {"status": True, "preview": preview}


@route("GET", r"/api/msg/link-previews/([0-9a-f]{64})/image", auth=True)
def link_preview_image(world, req, key):
    image = _images(world).get(key)
    if not image or not image.startswith(world.base + "/"):
        return None
    inner = routes.Request("GET", image[len(world.base):], {}, b"")
    inner.user = req.user
    return routes.dispatch(world, inner)
