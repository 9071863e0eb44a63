// The script scanner's stream decoders against the usual library ones, over
// the same 1 MiB of input:
//   bt_base64_decode (final, one call)  vs  OpenSSL EVP_DecodeBlock
//   bt_utf7_decode (mode 0, one call)   vs  iconv UTF-7 -> UTF-8
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "bt_text.h"
#include "ratio_reporter.h"

namespace {

// 768 KiB of random bytes encode to exactly 1 MiB of base64: 786,432 is divisible by 3, so there
// is no padding and 786,432 / 3 * 4 = 1,048,576 characters.
constexpr size_t kPlainBytes = 768 * 1024;

const std::string& Base64Text() {
  // The static lambda runs once, on first use, so building the input stays outside every timed
  // loop and both base64 benchmarks decode the same text.
  static const std::string text = [] {
    std::mt19937 rng(7);
    std::vector<unsigned char> plain(kPlainBytes);
    // The fixed seed gives identical bytes on every run; the cast keeps the low 8 bits of each
    // 32-bit draw.
    for (auto& b : plain) b = uint8_t(rng());
    // Four output characters per three input bytes, plus room for the NUL that EVP_EncodeBlock
    // writes after them.
    std::string out(4 * kPlainBytes / 3 + 4, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), plain.data(), int(plain.size()));
    // The returned count excludes that NUL, so resizing drops it and the spare zero bytes.
    out.resize(size_t(n));
    return out;
  }();
  return text;
}

// Mixed text: ASCII words with runs of encoded non-ASCII characters.
const std::string& Utf7Text() {
  // Appends whole copies of the sentence until the text reaches 1 MiB, so the final size is
  // slightly above 1 MiB.
  static const std::string text = [] {
    std::string out;
    while (out.size() < 1024 * 1024) out += "plain words here +AOkA6QDpIKwgrCCs- and more +ZeVnLIqe-. ";
    return out;
  }();
  return text;
}

void BM_Base64Decode(benchmark::State& state) {
  const std::string& in = Base64Text();
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    // len is passed by address, so it is set back to the full buffer capacity before every call.
    uint32_t len = uint32_t(out.size());
    benchmark::DoNotOptimize(bt_base64_decode(reinterpret_cast<const uint8_t*>(in.data()), uint32_t(in.size()),
                                              out.data(), &len, 0, BT_B64_FINAL));
    benchmark::ClobberMemory();
  }
  // Both decoders count input characters, which makes their throughputs directly comparable.
  state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
}
BENCHMARK(BM_Base64Decode);

void BM_EvpDecodeBlock(benchmark::State& state) {
  const std::string& in = Base64Text();
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), int(in.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
}
BENCHMARK(BM_EvpDecodeBlock);

void BM_Utf7Decode(benchmark::State& state) {
  const std::string& in = Utf7Text();
  std::vector<uint8_t> out(in.size() * 2);
  for (auto _ : state) {
    // Length and state are both reset on each pass, so every call starts from the same inputs.
    uint32_t len = uint32_t(out.size()), st = BT_UTF7_FINAL;
    benchmark::DoNotOptimize(
        bt_utf7_decode(reinterpret_cast<const uint8_t*>(in.data()), uint32_t(in.size()), out.data(), &len, 0, &st));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
}
BENCHMARK(BM_Utf7Decode);

void BM_IconvUtf7(benchmark::State& state) {
  const std::string& in = Utf7Text();
  std::vector<char> out(in.size() * 2);
  // The conversion descriptor is opened once, outside the loop, so its setup cost is not timed.
  iconv_t cd = iconv_open("UTF-8", "UTF-7");
  for (auto _ : state) {
    // iconv takes the input as char**, although it only reads through it.
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size(), out_left = out.size();
    char* dst = out.data();
    // A call with null buffers returns the descriptor to its initial shift state, so each pass
    // converts from a fresh start.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(iconv(cd, &src, &src_left, &dst, &out_left));
    benchmark::ClobberMemory();
  }
  iconv_close(cd);
  state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
}
BENCHMARK(BM_IconvUtf7);

}  // namespace

int main(int argc, char** argv) {
  InitializeRepeated(argc, argv, 5);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_Base64Decode", "BM_EvpDecodeBlock");
  reporter.PrintRatio("BM_Utf7Decode", "BM_IconvUtf7");
  benchmark::Shutdown();
  return 0;
}
