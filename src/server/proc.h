#pragma once

// /api/proc: sessions, commands that run on after the request that started them. POST starts
// one, GET lists them; below /api/proc/<id>: output (a stream of lines of JSON), input, signal,
// resize (a session on a terminal), and DELETE.

#include <memory>
#include <string>

#include "http/handler.h"
#include "server/sessions.h"

namespace server {

// /api/proc: POST starts a session in `root` (unless the body names a folder) and replies 201
// {"id", "pid"}; GET lists the sessions.
http::Handler ProcEndpoint(std::string root, std::shared_ptr<Sessions> sessions);

// /api/proc/<id>, /api/proc/<id>/output, /api/proc/<id>/input, /api/proc/<id>/signal and
// /api/proc/<id>/resize.
http::Handler ProcItemEndpoint(std::shared_ptr<Sessions> sessions);

}  // namespace server
