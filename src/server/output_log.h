#pragma once

// The output a session keeps for its readers: both streams in arrival order, counted in bytes
// from the start of the run, of which only the newest ones are kept.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace server {

// The newest `capacity` bytes of a run's output, as pieces of one stream each. An offset counts
// every byte the run wrote on both streams before it, kept or not. Not locked: the session
// that owns it guards it.
class OutputLog {
 public:
  // Whether pieces hold whole UTF-8 characters (for output sent as text) or any bytes.
  enum class Cut { kAnyByte, kWholeCharacters };

  // A stretch of kept output from one stream, and the offset after its last byte.
  struct Piece {
    base::Stream stream;
    std::string bytes;
    uint64_t end;
  };

  // Keeps at most `capacity` bytes, in at most `maxPieces` pieces (a new piece starts where the
  // output switches streams); the oldest go first. The buffer is taken at the first output.
  OutputLog(size_t capacity, size_t maxPieces, Cut cut);

  // Adds what `stream` wrote. With Cut::kWholeCharacters, a UTF-8 character cut off at the end
  // waits for the rest of it and is counted only then, so no piece splits a character.
  void Append(base::Stream stream, std::string_view bytes);
  // The output is over: bytes still waiting for the rest of a character are added as they are.
  void Finish();

  // The offset of the oldest byte kept, and the offset after the newest.
  uint64_t begin() const { return begin_; }
  uint64_t end() const { return end_; }

  // Copies the kept output from offset `from` (at least begin(), at most end()) on, at most
  // about `most` bytes of it (never splitting a character with Cut::kWholeCharacters).
  std::vector<Piece> Read(uint64_t from, size_t most) const;

 private:
  struct Segment {
    uint64_t end;  // offset after its last byte; it starts where the one before ends
    base::Stream stream;
  };

  void add(base::Stream stream, std::string_view bytes);
  unsigned char at(uint64_t offset) const { return buf_[offset % capacity_]; }
  // Moves begin_ to `offset`, or past a character's continuation bytes there.
  void dropBefore(uint64_t offset);

  size_t capacity_;
  size_t maxPieces_;
  Cut cut_;
  std::unique_ptr<char[]> buf_;   // a ring: the byte at offset o sits at o % capacity_
  uint64_t begin_ = 0;            // offset of the oldest byte kept
  uint64_t end_ = 0;              // offset after the newest byte
  std::deque<Segment> segments_;  // what covers [begin_, end_), oldest first
  std::string held_[2];           // per stream, the start of a character cut off
};

}  // namespace server
