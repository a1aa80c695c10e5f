#!/bin/sh
# A CGI script: it reads the request from its environment and writes headers, an empty line,
# then the body. (HTTP_COOKIE holds the access token: a script should never echo it back.)
printf 'Content-Type: text/plain; charset=utf-8\r\n\r\n'
printf 'Hello from %s, method %s\n\n' "$SCRIPT_FILENAME" "$REQUEST_METHOD"
for name in REQUEST_METHOD QUERY_STRING REQUEST_URI PATH_INFO SERVER_SOFTWARE SERVER_NAME \
  SERVER_PORT REMOTE_ADDR HTTP_USER_AGENT; do
  eval "value=\${$name-}"
  printf '%-16s %s\n' "$name" "$value"
done
printf '%-16s %s\n' 'working dir' "$(pwd)"
