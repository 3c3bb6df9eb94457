// Container encode/decode, SipHash-1-3 and Base64 throughput.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/container_file.hpp"
#include "common/siphash.hpp"

namespace {

using halvex::common::base64_decode;
using halvex::common::base64_encode;
using halvex::common::decode_container;
using halvex::common::encode_container;

// Index-like payload: small integers with repetition, compressible about 2-4x.
std::vector<std::uint8_t> payload(std::size_t size) {
  // The fixed seed makes the bytes the same on every run, so figures from two builds compare the
  // same input.
  std::mt19937 rng(42);
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) {
    // About one byte in 16 is random; the rest follow the ramp 0 to 63, so offset 70 usually holds
    // 6. The cast keeps only the low byte of the drawn number.
    out[i] = static_cast<std::uint8_t>(rng() % 16 == 0 ? rng() : i % 64);
  }
  return out;
}

void BM_ContainerEncode(benchmark::State& state) {
  auto data = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(encode_container(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ContainerEncode)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20);

void BM_ContainerDecode(benchmark::State& state) {
  // The file is encoded once, ahead of the loop, so only decoding is timed. The throughput below
  // counts payload bytes, not the bytes of the encoded file, which keeps it comparable with
  // BM_ContainerEncode.
  auto file = *encode_container(payload(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(decode_container(file));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ContainerDecode)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20);

void BM_SipHash13(benchmark::State& state) {
  std::string key(static_cast<std::size_t>(state.range(0)), 'k');
  for (auto _ : state) benchmark::DoNotOptimize(halvex::common::siphash13(key));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SipHash13)->Arg(16)->Arg(256)->Arg(4096);

void BM_Base64Decode(benchmark::State& state) {
  auto data = payload(static_cast<std::size_t>(state.range(0)));
  std::string text = base64_encode(data);
  for (auto _ : state) benchmark::DoNotOptimize(base64_decode(text));
  // Throughput here counts the characters of the Base64 text, about a third more than the payload
  // bytes they decode to.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
