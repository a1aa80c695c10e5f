#pragma once

// /cgi-bin/: the application folder's scripts, and the built-in shell answered in place of
// "shell.py".

#include <string>

#include "http/handler.h"

namespace server {

// Runs the script below root/cgi-bin that the request path names, through the CGI gateway.
http::Handler CGIEndpoint(std::string root);

}  // namespace server
