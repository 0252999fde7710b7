"""A status server that breaks the exchange in one chosen way.

python3 bad_status_server.py MODE  -- prints its port, then answers every
connection: reads the handshake and the status request, then
  status-id-1   a status packet whose id is 1
  short-pong    a good status, then a pong with 7 payload bytes
  huge-length   a packet length of 2 MiB
  long-varint   a packet length written in 6 bytes
  silent        nothing at all (the client's deadline ends it)
"""
import json
import socket
import sys
import threading


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def read_varint(f):
    n = 0
    for i in range(5):
        b = f.read(1)
        if not b:
            raise EOFError
        n |= (b[0] & 0x7F) << (7 * i)
        if not b[0] & 0x80:
            return n
    raise ValueError("varint too long")


def read_packet(f):
    return f.read(read_varint(f))


def packet(body):
    return varint(len(body)) + body


def status_body():
    text = json.dumps({"version": {"name": "x", "protocol": 1}, "players": {"max": 1, "online": 0}}).encode()
    return b"\x00" + varint(len(text)) + text


def serve(conn, mode):
    with conn:
        f = conn.makefile("rb")
        read_packet(f)
        read_packet(f)
        if mode == "status-id-1":
            conn.sendall(packet(b"\x01" + status_body()[1:]))
        elif mode == "short-pong":
            conn.sendall(packet(status_body()))
            read_packet(f)
            conn.sendall(packet(b"\x01" + b"\x00" * 7))
        elif mode == "huge-length":
            conn.sendall(varint(2 * 1024 * 1024) + b"\x00" * 64)
        elif mode == "long-varint":
            conn.sendall(b"\x80\x80\x80\x80\x80\x01")
        elif mode == "silent":
            threading.Event().wait()
        try:
            f.read()
        except OSError:
            pass


def main():
    mode = sys.argv[1]
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    print(srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, mode), daemon=True).start()


main()
