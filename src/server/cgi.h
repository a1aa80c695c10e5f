#pragma once

// /cgi-bin/: the application folder's scripts, and the built-in shell answered in place of
// "shell.py".

#include <string>

#include "http/handler.h"
#include "server/access.h"

namespace server {

// Runs the script below root/cgi-bin that the request path names, through the CGI gateway. The
// script learns how the request proved the token (AUTH_TYPE, REMOTE_USER) but never the token:
// `access` tells where a request carries it.
http::Handler CGIEndpoint(std::string root, Access access);

}  // namespace server
