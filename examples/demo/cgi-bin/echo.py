#!/usr/bin/env python3
"""A CGI script that echoes a form: the fields of a POST body (or of the query) as JSON."""
import json
import os
import sys
from urllib.parse import parse_qs

method = os.environ.get("REQUEST_METHOD", "GET")
content_type = os.environ.get("CONTENT_TYPE", "")
length = int(os.environ.get("CONTENT_LENGTH") or 0)
body = sys.stdin.buffer.read(length) if length > 0 else b""

if content_type.startswith("application/x-www-form-urlencoded"):
    fields = parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
elif method == "GET":
    fields = parse_qs(os.environ.get("QUERY_STRING", ""), keep_blank_values=True)
else:
    fields = None

reply = {
    "method": method,
    "contentType": content_type,
    "contentLength": length,
    "fields": {k: v[0] if len(v) == 1 else v for k, v in (fields or {}).items()},
}
if fields is None:
    reply["body"] = body.decode("utf-8", "replace")

sys.stdout.write("Content-Type: application/json\r\n\r\n")
sys.stdout.write(json.dumps(reply, indent=2, ensure_ascii=False) + "\n")
