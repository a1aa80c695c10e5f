#include "server/output_log.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace server {
namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

size_t index(base::Stream s) { return s == base::Stream::kStdout ? 0 : 1; }

}  // namespace

OutputLog::OutputLog(size_t capacity, size_t maxPieces, Cut cut)
    : capacity_(std::max<size_t>(capacity, 4)),
      maxPieces_(std::max<size_t>(maxPieces, 1)),
      cut_(cut) {}

void OutputLog::Append(base::Stream stream, std::string_view bytes) {
  if (cut_ == Cut::kAnyByte) {
    add(stream, bytes);
    return;
  }
  std::string& held = held_[index(stream)];
  if (held.empty()) {
    const size_t whole = base::CompleteUtf8Length(bytes);
    add(stream, bytes.substr(0, whole));
    held.assign(bytes.substr(whole));
    return;
  }
  held.append(bytes);
  const size_t whole = base::CompleteUtf8Length(held);
  add(stream, std::string_view(held).substr(0, whole));
  held.erase(0, whole);
}

void OutputLog::Finish() {
  for (base::Stream stream : {base::Stream::kStdout, base::Stream::kStderr}) {
    std::string held = std::move(held_[index(stream)]);
    held_[index(stream)].clear();
    add(stream, held);
  }
}

void OutputLog::add(base::Stream stream, std::string_view bytes) {
  if (bytes.empty()) return;
  // Untouched pages of the buffer take no memory, so a quiet run costs little.
  if (!buf_) buf_.reset(new char[capacity_]);
  const uint64_t newEnd = end_ + bytes.size();
  // Only the newest `capacity_` bytes can stay.
  if (bytes.size() > capacity_) bytes = bytes.substr(bytes.size() - capacity_);
  uint64_t at = newEnd - bytes.size();
  while (!bytes.empty()) {
    const size_t pos = at % capacity_;
    const size_t n = std::min(bytes.size(), capacity_ - pos);
    std::memcpy(buf_.get() + pos, bytes.data(), n);
    bytes.remove_prefix(n);
    at += n;
  }
  if (!segments_.empty() && segments_.back().stream == stream && segments_.back().end == end_) {
    segments_.back().end = newEnd;
  } else {
    segments_.push_back({newEnd, stream});
  }
  end_ = newEnd;
  if (end_ - begin_ > capacity_) dropBefore(end_ - capacity_);
  if (segments_.size() > maxPieces_) dropBefore(segments_.front().end);
}

void OutputLog::dropBefore(uint64_t offset) {
  // A character whose first bytes went is dropped whole rather than shown in part.
  if (cut_ == Cut::kWholeCharacters) {
    for (int i = 0; i < 3 && offset < end_ && continuation(at(offset)); ++i) ++offset;
  }
  begin_ = std::max(begin_, offset);
  while (!segments_.empty() && segments_.front().end <= begin_) segments_.pop_front();
}

std::vector<OutputLog::Piece> OutputLog::Read(uint64_t from, size_t most) const {
  std::vector<Piece> pieces;
  from = std::clamp(from, begin_, end_);
  auto seg = std::upper_bound(segments_.begin(), segments_.end(), from,
                              [](uint64_t offset, const Segment& s) { return offset < s.end; });
  size_t budget = std::max<size_t>(most, 4);
  for (; seg != segments_.end() && budget > 0; ++seg) {
    uint64_t stop = std::min<uint64_t>(seg->end, from + budget);
    if (stop < seg->end && cut_ == Cut::kWholeCharacters) {
      // Back to the start of the character the budget ends in.
      for (int i = 0; i < 3 && stop > from && continuation(at(stop)); ++i) --stop;
      if (stop == from) break;
    }
    Piece piece{seg->stream, {}, stop};
    piece.bytes.resize(stop - from);
    for (uint64_t o = from; o < stop;) {
      const size_t pos = o % capacity_;
      const size_t n = std::min<uint64_t>(stop - o, capacity_ - pos);
      std::memcpy(piece.bytes.data() + (o - from), buf_.get() + pos, n);
      o += n;
    }
    budget -= stop - from;
    from = stop;
    pieces.push_back(std::move(piece));
    if (stop < seg->end) break;
  }
  return pieces;
}

}  // namespace server
