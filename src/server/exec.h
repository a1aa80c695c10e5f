#pragma once

// /api/exec and /api/exec/stream: run one command line or program for the page and answer with
// its output, at the end or as it comes.

#include <string>

#include "http/handler.h"

namespace server {

// /api/exec: runs the command of the POST body in `root` (unless it names a folder) and replies
// with its output, exit code, time-out flag and run time.
http::Handler ExecEndpoint(std::string root);

// /api/exec/stream: the same command, its output sent as it comes as lines of JSON, then a
// last line with the outcome.
http::Handler ExecStreamEndpoint(std::string root);

}  // namespace server
