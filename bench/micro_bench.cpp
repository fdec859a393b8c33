// Micro benchmarks of the cold paths: the login digest, the password's UTF-16LE
// conversion and the header scan over receive-sized chunks.
//
//   build-bench/bench/micro_bench [--benchmark_filter=REGEX]
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

// The core's headers, in src/ or, in the newer layout, in src/core/.
#if __has_include("core/md5.h")
#include "core/header_scan.h"
#include "core/md5.h"
#include "core/text_codec.h"
#else
#include "header_scan.h"
#include "md5.h"
#include "text_codec.h"
#endif

namespace {

using namespace capsiphon;

std::string bytes_of_size(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The whole digest as the login computes it: the text in, 32 hex digits out.
void BM_ComputeMD5(benchmark::State& state) {
  const std::string input = bytes_of_size(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string digest = computeMD5(input);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ComputeMD5)->Arg(24)->Arg(4096);

// The context interface, without the string and hex work around it.
void BM_MD5_InitUpdateFinal(benchmark::State& state) {
  const std::string input = bytes_of_size(static_cast<std::size_t>(state.range(0)));
  unsigned char result[16];
  for (auto _ : state) {
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, input.data(), static_cast<unsigned long>(input.size()));
    MD5_Final(result, &ctx);
    benchmark::DoNotOptimize(result);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MD5_InitUpdateFinal)->Arg(24)->Arg(4096);

void convert_to_utf16le(benchmark::State& state, const std::string& text) {
  std::vector<unsigned char> out(text.size() * 2 + 2);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (auto _ : state) {
    int outlen = static_cast<int>(out.size());
    int inlen = static_cast<int>(text.size());
    int rc = UTF8ToUTF16LE(out.data(), &outlen, in, &inlen);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out.data());
    if (inlen != static_cast<int>(text.size())) state.SkipWithError("input not consumed whole");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

// A challenge and password of the usual length, plain ASCII.
void BM_UTF8ToUTF16LE_Ascii(benchmark::State& state) {
  convert_to_utf16le(state, "1234567z-Geheimes Passwort 2024!");
}
BENCHMARK(BM_UTF8ToUTF16LE_Ascii);

// Two-, three- and four-byte sequences between ASCII: umlauts, the euro sign, an emoji
// (a surrogate pair).
void BM_UTF8ToUTF16LE_Mixed(benchmark::State& state) {
  convert_to_utf16le(state, "1234567z-Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC" "100 "
                            "\xF0\x9F\x98\x80 \xC3\xA4\xC3\xB6\xC3\xBC Kennwort");
}
BENCHMARK(BM_UTF8ToUTF16LE_Mixed);

// The scan over 512-byte chunks as the relay receives them: a chunk with the header's
// end at its middle (the first chunk of a reply), and a chunk of body bytes rich in
// CR and LF, which a fresh scan must search to its end.
void BM_HeaderScan_HeaderChunk(benchmark::State& state) {
  std::string chunk =
      "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n\r\n";
  chunk += bytes_of_size(512 - chunk.size());
  for (auto _ : state) {
    header_scan scan;
    int start = scan.feed(chunk.data(), chunk.size());
    benchmark::DoNotOptimize(start);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 512);
}
BENCHMARK(BM_HeaderScan_HeaderChunk);

void BM_HeaderScan_NoEnd(benchmark::State& state) {
  std::string chunk;
  while (chunk.size() < 512) chunk += "a\r\nbc\r\r\n\nd\r\n\r";
  chunk.resize(512);
  for (auto _ : state) {
    header_scan scan;
    int start = scan.feed(chunk.data(), chunk.size());
    benchmark::DoNotOptimize(start);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 512);
}
BENCHMARK(BM_HeaderScan_NoEnd);

}  // namespace

BENCHMARK_MAIN();
