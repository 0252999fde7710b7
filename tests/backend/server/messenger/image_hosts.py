# Image hosts for the link tests: one port on each address given in argv,
# the same paths on all, each answer naming the address that served it.
# Prints the port, then serves until killed.
#   /cat.png  -> a small PNG-typed body: b"\x89PNG" + "served by <address>"
#   /page     -> an HTML page
#   /moved    -> 302 to /cat.png
#   /size/<n> -> n bytes typed image/png
import http.server
import socketserver
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, ctype, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        here = self.server.server_address[0]
        if self.path == "/cat.png":
            self.answer(200, "image/png", b"\x89PNG served by " + here.encode())
        elif self.path == "/page":
            self.answer(200, "text/html; charset=utf-8", b"<p>not an image</p>")
        elif self.path == "/moved":
            self.answer(302, "text/plain", b"", [("Location", "/cat.png")])
        elif self.path.startswith("/size/"):
            self.answer(200, "image/png", b"\0" * int(self.path[6:]))
        else:
            self.answer(404, "text/plain", b"no")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


servers = []
port = 0
for address in sys.argv[1:]:
    srv = Server((address, port), Handler)
    port = srv.server_address[1]
    servers.append(srv)
for srv in servers:
    threading.Thread(target=srv.serve_forever, daemon=True).start()
print(port, flush=True)
threading.Event().wait()
