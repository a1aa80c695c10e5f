#!/bin/sh
# A CGI script: headers, an empty line, then the body.
printf 'Content-Type: text/plain\r\n\r\n'
printf 'Hello from %s, method %s\n' "$SCRIPT_FILENAME" "$REQUEST_METHOD"
