#!/bin/sh
# A CGI script that answers with a Location header only: the server turns it into a
# 302 Found, and the browser follows it to hello.sh.
printf 'Location: /cgi-bin/hello.sh?from=redirect.sh\r\n\r\n'
