// The script scanner's file loop against plain reads of the same cached file
// (--scan_mb MB, default 256, written at start and removed at the end):
//   scan_file with a scanner that takes everything  vs  4,032-byte preads
//   scan_file with the PDF scanner                   vs  4,032-byte preads
// The file is PDF-like text full of names but without a script action, so
// the PDF scanner walks all of it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "scan_mb_flag.h"
#include "sapscan.h"
#include "sapscan_ctx.h"
#include "sapscan_scanners.h"
#include "test_io.h"

namespace {

size_t g_scan_mb = 256;
std::string g_path;

constexpr uint32_t kReadSize = 4032;  // what one root buffer takes per read

void WriteFile() {
  char path[] = "/tmp/sapscan_scan_benchXXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    perror("mkstemp");
    exit(1);
  }
  g_path = path;
  std::string block;
  for (int i = 0; block.size() < (1u << 20); ++i)
    block += std::to_string(i) + " 0 obj\n<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(i + 1) +
             " 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> >>\nendobj\n";
  block.resize(1u << 20);
  for (size_t mb = 0; mb < g_scan_mb; ++mb) {
    if (write(fd, block.data(), block.size()) != ssize_t(block.size())) {
      perror("write");
      exit(1);
    }
  }
  close(fd);
}

// The reference runs first, so the scans find the file cached.
void BM_Pread4032(benchmark::State& state) {
  const int fd = open(g_path.c_str(), O_RDONLY);
  std::vector<char> buf(kReadSize);
  for (auto _ : state) {
    off_t offset = 0;
    ssize_t n;
    while ((n = pread(fd, buf.data(), kReadSize, offset)) > 0) offset += n;
    benchmark::DoNotOptimize(offset);
  }
  close(fd);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_scan_mb << 20));
}
BENCHMARK(BM_Pread4032)->Unit(benchmark::kMillisecond);

int32_t TakeAll(scan_ctx*, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** out, int32_t) {
  *out = cur + length;
  return 0;
}

void ScanFileWith(benchmark::State& state, scan_scanner_fn scanner) {
  sapscan_test::FileIo file(g_path);
  for (auto _ : state) benchmark::DoNotOptimize(scan_file(file.plugin(), g_path.c_str(), 0, 0, scanner));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_scan_mb << 20));
}

void BM_ScanFileTakeAll(benchmark::State& state) { ScanFileWith(state, TakeAll); }
BENCHMARK(BM_ScanFileTakeAll)->Unit(benchmark::kMillisecond);

void BM_ScanFilePdf(benchmark::State& state) { ScanFileWith(state, scan_pdf_data); }
BENCHMARK(BM_ScanFilePdf)->Unit(benchmark::kMillisecond);


}  // namespace

int main(int argc, char** argv) {
  g_scan_mb = TakeScanMbFlag(&argc, argv, g_scan_mb);
  WriteFile();
  am_engine_sap_init();

  InitializeRepeated(argc, argv, 5);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_ScanFileTakeAll", "BM_Pread4032");
  reporter.PrintRatio("BM_ScanFilePdf", "BM_Pread4032");
  benchmark::Shutdown();
  am_engine_sap_fini();
  unlink(g_path.c_str());
  return 0;
}
