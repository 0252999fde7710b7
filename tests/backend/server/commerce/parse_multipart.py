# Parses a multipart/form-data body with python3-multipart and prints its
# parts as JSON: [{"headers": {...}, "data": "<bytes in base64>"}, ...].
# Usage: parse_multipart.py <content type> <body file>
import base64
import json
import sys

from multipart.multipart import MultipartParser, parse_options_header

_, params = parse_options_header(sys.argv[1].encode())
parts = []
cur = {}
field = []
value = []


def on_part_begin():
    cur.clear()
    cur["headers"] = {}
    cur["data"] = b""


def on_part_data(data, start, end):
    cur["data"] += data[start:end]


def on_part_end():
    parts.append({"headers": dict(cur["headers"]), "data": base64.b64encode(cur["data"]).decode()})


def on_header_field(data, start, end):
    field.append(data[start:end])


def on_header_value(data, start, end):
    value.append(data[start:end])


def on_header_end():
    cur["headers"][b"".join(field).decode()] = b"".join(value).decode()
    field.clear()
    value.clear()


parser = MultipartParser(params[b"boundary"], {
    "on_part_begin": on_part_begin,
    "on_part_data": on_part_data,
    "on_part_end": on_part_end,
    "on_header_field": on_header_field,
    "on_header_value": on_header_value,
    "on_header_end": on_header_end,
})
with open(sys.argv[2], "rb") as f:
    parser.write(f.read())
parser.finalize()
print(json.dumps(parts))
