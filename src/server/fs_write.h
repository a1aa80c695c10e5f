#pragma once

// The work of /api/fs/write, apart from HTTP: read the JSON body, then write or append the
// content. Content that follows "path" and "encoding" is decoded as it arrives, straight into the
// temporary file that replaces the target, so that a large upload is never held whole; any
// other body is read whole first. Both ways give the same outcome for the same body.

#include <cstddef>
#include <string>

#include "base/json_reader.h"

namespace server {

// What a write came to: the reply's status, and its error text or the bytes written and path.
struct FileWriteOutcome {
  int status = 200;
  std::string error;  // for a status other than 200
  size_t bytes = 0;
  std::string path;

  bool operator==(const FileWriteOutcome&) const = default;
};

// How the body is read.
enum class WriteReading {
  kStreaming,  // content decoded as it arrives where the body allows (what the server does)
  kWhole,      // the whole body read first, always
};

// Reads a write request's body from `read` (its length expected to be `sizeHint` when known;
// any byte limit is the reader's) and carries it out.
FileWriteOutcome WriteFileFromBody(const base::json::ReadFn& read, size_t sizeHint,
                                   WriteReading reading = WriteReading::kStreaming);

}  // namespace server
