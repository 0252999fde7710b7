# Reads a multipart/form-data body on stdin with the standard library's
# email parser and prints its parts, in order, as JSON:
# [{"name", "filename", "type", "data" (base64)}]. argv[1] is the request's
# Content-Type.
import base64
import email.parser
import email.policy
import json
import sys

body = sys.stdin.buffer.read()
msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
    b"Content-Type: " + sys.argv[1].encode() + b"\r\n\r\n" + body)
if not msg.is_multipart() or msg.get_content_type() != "multipart/form-data":
    sys.exit("not a form: %s" % msg.get_content_type())
parts = []
for part in msg.iter_parts():
    parts.append({
        "name": part.get_param("name", header="content-disposition"),
        "filename": part.get_filename(),
        "type": part.get_content_type() if part.get("content-type") else "",
        "data": base64.b64encode(part.get_payload(decode=True) or b"").decode(),
    })
print(json.dumps(parts))
