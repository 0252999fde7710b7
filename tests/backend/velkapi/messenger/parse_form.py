# Reads a multipart/form-data body on stdin and prints its parts, in order,
# as JSON: [{"name", "filename", "type", "data" (base64)}]. The parsing is
# python3-multipart's; argv[1] is the request's Content-Type.
import base64
import json
import sys

from multipart.multipart import MultipartParser, parse_options_header

ctype, params = parse_options_header(sys.argv[1])
if ctype != b"multipart/form-data":
    sys.exit("not a form: %r" % ctype)

parts = []
cur = {}
field = []
value = []


def on_part_begin():
    cur.clear()
    cur["headers"] = {}
    cur["data"] = b""


def on_header_field(data, start, end):
    field.append(data[start:end])


def on_header_value(data, start, end):
    value.append(data[start:end])


def on_header_end():
    cur["headers"][b"".join(field).lower()] = b"".join(value)
    field.clear()
    value.clear()


def on_part_data(data, start, end):
    cur["data"] += data[start:end]


def on_part_end():
    _, disp = parse_options_header(cur["headers"].get(b"content-disposition", b""))
    parts.append({
        "name": disp.get(b"name", b"").decode(),
        "filename": disp[b"filename"].decode() if b"filename" in disp else None,
        "type": cur["headers"].get(b"content-type", b"").decode(),
        "data": base64.b64encode(cur["data"]).decode(),
    })


parser = MultipartParser(params[b"boundary"], {
    "on_part_begin": on_part_begin,
    "on_header_field": on_header_field,
    "on_header_value": on_header_value,
    "on_header_end": on_header_end,
    "on_part_data": on_part_data,
    "on_part_end": on_part_end,
})
body = sys.stdin.buffer.read()
if parser.write(body) != len(body):
    sys.exit("form not parsed whole")
parser.finalize()
print(json.dumps(parts))
