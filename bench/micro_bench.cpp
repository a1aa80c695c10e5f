// Micro-benchmarks of the helpers on the hot paths of the write and exec endpoints.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace {

std::string base64Of(size_t bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(bytes / 3 * 4, 'A');
  for (size_t i = 0; i < out.size(); ++i) out[i] = kAlphabet[(i * 7) % 64];
  return out;
}

// A 64 MiB write body: read to the end of its first value, then decoded onto a record.
void BM_ReadAndDecodeWriteBody(benchmark::State& state) {
  std::string body =
      "{\"path\":\"/tmp/x\",\"encoding\":\"base64\",\"content\":\"" + base64Of(48 << 20) + "\"}";
  for (auto _ : state) {
    size_t offset = 0;
    auto text =
        base::json::ReadFirstValue([&](std::span<char> buf) -> std::expected<size_t, std::string> {
          size_t n = std::min(buf.size(), body.size() - offset);
          std::memcpy(buf.data(), body.data() + offset, n);
          offset += n;
          return n;
        });
    std::string path, content, encoding;
    const base::json::Field fields[] = {
        {"path", &path}, {"content", &content}, {"encoding", &encoding}};
    auto decoded = base::json::Decode(*text, fields);
    benchmark::DoNotOptimize(decoded);
    benchmark::DoNotOptimize(content.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadAndDecodeWriteBody)->Unit(benchmark::kMillisecond);

void BM_DecodeBase64(benchmark::State& state) {
  std::string in = base64Of(48 << 20);
  for (auto _ : state) {
    auto out = base::DecodeBase64(in);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_DecodeBase64)->Unit(benchmark::kMillisecond);

// The exec reply of a command that printed 1 MiB.
void BM_WriteExecReply(benchmark::State& state) {
  std::string out(1 << 20, 'x');
  for (size_t i = 0; i < out.size(); i += 80) out[i] = '\n';
  for (auto _ : state) {
    base::json::Writer j;
    j.BeginObject()
        .Key("stdout")
        .String(out)
        .Key("stderr")
        .String("")
        .Key("exitCode")
        .Int(0)
        .Key("timedOut")
        .Bool(false)
        .Key("durationMs")
        .Int(3)
        .EndObject();
    benchmark::DoNotOptimize(j.str().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteExecReply)->Unit(benchmark::kMicrosecond);

}  // namespace
