#pragma once

namespace http {

// The reason phrase of an HTTP status code ("Not Found"); "" for a code without one.
const char* StatusText(int status);

}  // namespace http
