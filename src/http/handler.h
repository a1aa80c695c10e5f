#pragma once

#include <functional>

#include "http/request.h"
#include "http/response_writer.h"

namespace http {

// Every route, guard and endpoint has this shape.
using Handler = std::function<void(ResponseWriter&, const Request&)>;

}  // namespace http
