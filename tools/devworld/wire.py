# HTTP requests of any method and WebSockets on one port, over the
# websockets library's legacy server: the library itself reads GET
# requests only and without bodies; this protocol reads any method and its
# body (Content-Length or chunked) before the library decides between an
# HTTP reply and a WebSocket handshake. The development world and the
# tests' small fakes of the maker's API share it.
import http

import websockets
from websockets.legacy.http import read_headers, read_line
from websockets.legacy.server import WebSocketServerProtocol

# Large enough for a pack upload chunk or an attachment.
MAX_BODY = 256 << 20


class AnyMethodProtocol(WebSocketServerProtocol):
    method = "GET"
    body = b""  # the request's body as bytes; text: the same decoded
    text = ""

    async def read_http_request(self):
        try:
            line = await read_line(self.reader)
            method, target, _ = line.split(b" ", 2)
            headers = await read_headers(self.reader)
            body = b""
            if headers.get("Transfer-Encoding", "").lower() == "chunked":
                parts = []
                while True:
                    size = int((await read_line(self.reader)).split(b";")[0], 16)
                    if size == 0:
                        await read_line(self.reader)
                        break
                    parts.append(await self.reader.readexactly(size))
                    await self.reader.readexactly(2)
                body = b"".join(parts)
            else:
                length = int(headers.get("Content-Length", "0") or "0")
                if length > MAX_BODY:
                    raise ValueError("body too large")
                if length:
                    body = await self.reader.readexactly(length)
        except Exception as exc:
            raise websockets.exceptions.InvalidMessage("did not receive a valid HTTP request") from exc
        self.method = method.decode()
        self.body = body
        self.text = body.decode("utf-8", "replace")
        self.path = target.decode()
        self.request_headers = headers
        return self.path, headers


def reply(status, body=b"", content_type="application/json", headers=()):
    """A reply process_request can return: status, headers, body bytes."""
    if not isinstance(body, (bytes, bytearray)):
        import json
        body = json.dumps(body).encode()
    return (http.HTTPStatus(status), [("Content-Type", content_type), *headers], bytes(body))
