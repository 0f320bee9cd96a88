// The store cipher over a 300-byte buffer, key schedule included, against OpenSSL's Blowfish
// in the same mode.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>

#include <cstring>
#include <vector>

#include "bench/paired.h"
#include "util/store_cipher.h"

namespace {

constexpr std::size_t kBufferBytes = 300;
const std::uint8_t kKey[16] = {0x5D, 0x0C, 0x93, 0xA1, 0xE7, 0x26, 0x4B, 0x8F,
                               0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

std::vector<std::uint8_t> Buffer() {
  std::vector<std::uint8_t> buffer(kBufferBytes);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 7);
  return buffer;
}

// The two sides sample by sample, reported as the median ratio (store cipher over OpenSSL).
void BM_StoreCipherVsOpenssl300(benchmark::State& state) {
  auto buffer = Buffer();
  const long whole = static_cast<long>(kBufferBytes / 8 * 8);  // the store cipher's blocks
  auto ours = [&] {
    tarvimo::EncipherBuffer(kKey, sizeof kKey, buffer.data(), buffer.size());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  };
  auto theirs = [&] {
    BF_KEY key;
    BF_set_key(&key, sizeof kKey, kKey);
    unsigned char iv[8] = {};
    int num = 0;
    BF_cfb64_encrypt(buffer.data(), buffer.data(), whole, &key, iv, &num, BF_ENCRYPT);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  };
  tarvimo::bench::PairedResult result;
  for (auto _ : state) result = tarvimo::bench::MeasurePaired(ours, theirs, 31, 2000);
  state.counters["ratio_median"] = result.medianRatio;
  state.counters["store_cipher_us"] = result.medianA * 1e6;
  state.counters["openssl_us"] = result.medianB * 1e6;
}
BENCHMARK(BM_StoreCipherVsOpenssl300)->Iterations(1);

// Both agree on the bytes, or the comparison means nothing.
void BM_CipherAgreement(benchmark::State& state) {
  auto ours = Buffer();
  auto theirs = Buffer();
  tarvimo::EncipherBuffer(kKey, sizeof kKey, ours.data(), ours.size());
  BF_KEY key;
  BF_set_key(&key, sizeof kKey, kKey);
  unsigned char iv[8] = {};
  int num = 0;
  BF_cfb64_encrypt(theirs.data(), theirs.data(), kBufferBytes / 8 * 8, &key, iv, &num, BF_ENCRYPT);
  if (ours != theirs) state.SkipWithError("store cipher and OpenSSL disagree");
  for (auto _ : state) benchmark::DoNotOptimize(ours.data());
}
BENCHMARK(BM_CipherAgreement)->Iterations(1);

}  // namespace
