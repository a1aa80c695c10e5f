#pragma once

// /api/fs/upload: the request body, as it is, becomes a file's content. Large files travel
// this way, as bytes, rather than as base64 inside JSON.

#include "http/handler.h"

namespace server {

// The endpoint: POST /api/fs/upload?path=P[&append=true][&mkdirs=true] with the file's bytes
// as the body (any Content-Type; a length or chunks), replies {"bytes", "path"}. Without
// append, the target is replaced once the whole body has arrived: a body that ends early
// leaves it as it was and no temporary file. With append, bytes are added as they arrive.
http::Handler FSUploadEndpoint();

}  // namespace server
