#include "server/output_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server {
namespace {

using base::Stream;
using Cut = OutputLog::Cut;

// The pieces as "o:bytes@end" / "e:bytes@end", joined by "|".
std::string show(const std::vector<OutputLog::Piece>& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    if (!out.empty()) out += "|";
    out += (p.stream == Stream::kStdout ? "o:" : "e:") + p.bytes + "@" + std::to_string(p.end);
  }
  return out;
}

struct Write {
  Stream stream;
  std::string bytes;
};

TEST(OutputLogTest, KeepsTheNewestBytesInPiecesOfOneStream) {
  struct Case {
    const char* name;
    size_t capacity, maxPieces;
    Cut cut;
    std::vector<Write> writes;
    bool finish;
    uint64_t from;
    size_t most;
    uint64_t begin, end;
    std::string want;
  };
  const std::string e = "\xc3\xa9";  // "é", two bytes
  const Case kCases[] = {
      {"streams alternate; a stream goes on where it left off",
       100,
       100,
       Cut::kAnyByte,
       {{Stream::kStdout, "ab"},
        {Stream::kStdout, "c"},
        {Stream::kStderr, "x"},
        {Stream::kStdout, "d"}},
       false,
       0,
       100,
       0,
       5,
       "o:abc@3|e:x@4|o:d@5"},
      {"from the middle of a piece",
       100,
       100,
       Cut::kAnyByte,
       {{Stream::kStdout, "abc"}, {Stream::kStderr, "xy"}},
       false,
       2,
       100,
       0,
       5,
       "o:c@3|e:xy@5"},
      {"only the newest bytes stay, across the ring's end",
       4,
       100,
       Cut::kAnyByte,
       {{Stream::kStdout, "abc"}, {Stream::kStderr, "de"}, {Stream::kStdout, "f"}},
       false,
       0,
       100,
       2,
       6,
       "o:c@3|e:de@5|o:f@6"},
      {"one write larger than what is kept",
       4,
       100,
       Cut::kAnyByte,
       {{Stream::kStdout, "0123456789"}},
       false,
       0,
       100,
       6,
       10,
       "o:6789@10"},
      {"too many pieces: the oldest go",
       100,
       2,
       Cut::kAnyByte,
       {{Stream::kStdout, "a"}, {Stream::kStderr, "b"}, {Stream::kStdout, "c"}},
       false,
       0,
       100,
       1,
       3,
       "e:b@2|o:c@3"},
      {"a character cut between writes waits for its rest",
       100,
       100,
       Cut::kWholeCharacters,
       {{Stream::kStdout, "a\xc3"}, {Stream::kStderr, "x"}, {Stream::kStdout, "\xa9z"}},
       false,
       0,
       100,
       0,
       5,
       "o:a@1|e:x@2|o:" + e + "z@5"},
      {"a cut character is counted only once it is whole",
       100,
       100,
       Cut::kWholeCharacters,
       {{Stream::kStdout, "a\xc3"}},
       false,
       0,
       100,
       0,
       1,
       "o:a@1"},
      {"at the end it goes out as it is",
       100,
       100,
       Cut::kWholeCharacters,
       {{Stream::kStdout, "a\xc3"}},
       true,
       0,
       100,
       0,
       2,
       "o:a\xc3@2"},
      {"bytes keep coming apart when sent as bytes",
       100,
       100,
       Cut::kAnyByte,
       {{Stream::kStdout, "a\xc3"}},
       false,
       0,
       100,
       0,
       2,
       "o:a\xc3@2"},
      {"trimming drops a character whose start went",
       4,
       100,
       Cut::kWholeCharacters,
       {{Stream::kStdout, "a" + e + e + "c"}},
       false,
       0,
       100,
       3,
       6,
       "o:" + e + "c@6"},
      {"a read's budget ends before a character it would split",
       100,
       100,
       Cut::kWholeCharacters,
       {{Stream::kStdout, "abc" + e + "d"}},
       false,
       0,
       4,
       0,
       6,
       "o:abc@3"},
      {"a budget that splits nothing",
       100,
       100,
       Cut::kAnyByte,
       {{Stream::kStdout, "abcdef"}, {Stream::kStderr, "x"}},
       false,
       0,
       4,
       0,
       7,
       "o:abcd@4"},
      {"an offset before what is kept reads from the oldest byte",
       4,
       100,
       Cut::kAnyByte,
       {{Stream::kStdout, "abcdef"}},
       false,
       1,
       100,
       2,
       6,
       "o:cdef@6"},
      {"an offset at the end reads nothing",
       100,
       100,
       Cut::kAnyByte,
       {{Stream::kStdout, "ab"}},
       false,
       2,
       100,
       0,
       2,
       ""},
  };
  for (const Case& c : kCases) {
    OutputLog log(c.capacity, c.maxPieces, c.cut);
    for (const Write& w : c.writes) log.Append(w.stream, w.bytes);
    if (c.finish) log.Finish();
    EXPECT_EQ(log.begin(), c.begin) << c.name;
    EXPECT_EQ(log.end(), c.end) << c.name;
    EXPECT_EQ(show(log.Read(c.from, c.most)), c.want) << c.name;
  }
}

// Many writes through a small ring: what is read is always exactly the newest bytes written.
TEST(OutputLogTest, TheRingHoldsTheNewestBytesAfterManyWrites) {
  OutputLog log(64, 1000, Cut::kAnyByte);
  std::string all;
  for (int i = 0; i < 500; ++i) {
    std::string bytes(static_cast<size_t>(i % 37 + 1), static_cast<char>('a' + i % 26));
    log.Append(Stream::kStdout, bytes);
    all += bytes;
    std::string got;
    uint64_t at = log.begin();
    for (auto pieces = log.Read(at, 10); !pieces.empty(); pieces = log.Read(at, 10)) {
      for (const auto& p : pieces) got += p.bytes;
      at = pieces.back().end;
    }
    ASSERT_EQ(got, all.substr(all.size() - std::min<size_t>(all.size(), 64))) << i;
  }
}

}  // namespace
}  // namespace server
