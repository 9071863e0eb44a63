// The text scanner (markup machine, forked streams, value scanners) over
// postgresql-doc-15's pages repeated to --scan_mb MB (default 64; pages with
// an object element are left out, so the verdict is 0 and all is read),
// cached, one thread, against three readers of the same file:
//   xmllint --html --noout, Python's html.parser, LC_ALL=C grep -F -i -c -f
//   of the scanner's keywords.
// Then the scaling check: 16 times the input, plain or adversarial (a NUL in
// a tag, then conditional comments that keep 64 readings open), must take at
// most 18 times as long; the ratios are printed.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "sapscan.h"
#include "sapscan_tables.h"
#include "scan_mb_flag.h"
#include "test_io.h"
#include "zorb_log.h"

namespace {

// Every .html page in this directory is read into one input; if it cannot be opened, DocPages
// returns an empty string and WriteFiles exits.
const char kDocDir[] = "/usr/share/doc/postgresql-doc-15/html";
size_t g_scan_mb = 64;
std::string g_dir;

std::string PathOf(const std::string& name) { return g_dir + "/" + name; }

// Pages are joined in sorted name order, because readdir gives no fixed order and the input should
// be the same from run to run. Any page containing "<object", in any letter case, is dropped
// whole.
std::string DocPages() {
  std::string pages;
  DIR* dir = opendir(kDocDir);
  if (!dir) return pages;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir))
    if (strstr(e->d_name, ".html")) names.push_back(e->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::ifstream in(std::string(kDocDir) + "/" + name, std::ios::binary);
    std::stringstream page;
    page << in.rdbuf();
    const std::string text = page.str();
    if (strcasestr(text.c_str(), "<object")) continue;
    pages += text;
  }
  return pages;
}

// The head is written once and is not counted in bytes. The unit is then repeated until exactly
// bytes bytes of it are written, with the last copy cut short: a 10-byte unit and bytes = 25 gives
// copies of 10, 10 and 5.
void WriteRepeated(const std::string& name, const std::string& head, const std::string& unit, size_t bytes) {
  std::ofstream out(PathOf(name), std::ios::binary);
  out << head;
  for (size_t written = 0; written < bytes; written += unit.size())
    out.write(unit.data(), std::streamsize(std::min(unit.size(), bytes - written)));
}

void WriteFiles() {
  char dir[] = "/tmp/sapscan_html_benchXXXXXX";
  if (!mkdtemp(dir)) {
    perror("mkdtemp");
    exit(1);
  }
  g_dir = dir;
  const std::string pages = DocPages();
  if (pages.empty()) {
    fprintf(stderr, "no pages in %s\n", kDocDir);
    exit(1);
  }
  // The MB count becomes bytes by a shift of 20: the default 64 gives 67,108,864 bytes. The head
  // is empty, so the file is exactly the size that Run and BM_Grep report.
  WriteRepeated("pages.html", "", pages, g_scan_mb << 20);
  // Each small/large pair differs by exactly 16 times, both in full size (4 MiB to 64 MiB, 256 KiB
  // to 4 MiB) and in smoke size (16 KiB to 256 KiB, 4 KiB to 64 KiB), which PrintScaling's check
  // relies on.
  WriteRepeated("plain_small.html", "", pages, SmokeOr<size_t>(4 << 20, 16 << 10));
  WriteRepeated("plain_large.html", "", pages, SmokeOr<size_t>(64 << 20, 256 << 10));
  // The length of 4 keeps the NUL; building the string from the literal alone would stop at it and
  // leave "<a".
  const std::string nul_tag("<a\0>", 4);
  const std::string conditional = "<!--[if IE]>x<![endif]--><p class=a>t</p>";
  WriteRepeated("hostile_small.html", nul_tag, conditional, SmokeOr<size_t>(256 << 10, 4 << 10));
  WriteRepeated("hostile_large.html", nul_tag, conditional, SmokeOr<size_t>(4 << 20, 64 << 10));
  std::ofstream keywords(PathOf("keywords"));
  const bt_keyword_entry* tables[] = {utf8_html_script_tags, utf8_html_event_tags, utf8_uri_scheme_tags,
                                      utf8_css_tags};
  // These are how many entries are taken from each table, in the same order as tables.
  const size_t counts[] = {26, 130, 5, 2};
  // Entries are written by their length rather than up to a terminator, one per line, because grep
  // -f reads one pattern per line.
  for (size_t t = 0; t < 4; ++t)
    for (size_t i = 0; i < counts[t]; ++i) keywords << std::string(tables[t][i].text, tables[t][i].length) << "\n";
  std::ofstream parser(PathOf("parse.py"));
  // The script feeds the parser 1 MiB at a time, and errors='replace' lets bytes that are not
  // valid UTF-8 pass instead of raising.
  parser << "import sys\nfrom html.parser import HTMLParser\np = HTMLParser()\n"
            "with open(sys.argv[1], encoding='utf-8', errors='replace') as f:\n"
            "    while True:\n        b = f.read(1 << 20)\n        if not b: break\n        p.feed(b)\np.close()\n";
}

// system returns -1 only when no shell could be run. A command's own nonzero exit, such as grep -c
// finding no match, still counts as a run.
void Run(benchmark::State& state, const std::string& command, size_t bytes) {
  for (auto _ : state)
    if (system(command.c_str()) == -1) state.SkipWithError("command failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_Grep(benchmark::State& state) {
  // To a file: GNU grep stops at the first match when its output is /dev/null.
  Run(state,
      "LC_ALL=C grep -F -i -c -f " + PathOf("keywords") + " " + PathOf("pages.html") + " >" + PathOf("grep.out"),
      g_scan_mb << 20);
}
// The iteration counts set here appear in the run names that main passes to PrintRatio, so the two
// must change together.
BENCHMARK(BM_Grep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Xmllint(benchmark::State& state) {
  Run(state, "xmllint --html --noout " + PathOf("pages.html") + " 2>/dev/null", g_scan_mb << 20);
}
BENCHMARK(BM_Xmllint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_PythonHtmlParser(benchmark::State& state) {
  Run(state, "/usr/bin/python3 " + PathOf("parse.py") + " " + PathOf("pages.html"), g_scan_mb << 20);
}
BENCHMARK(BM_PythonHtmlParser)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The file's I/O plug-in is opened once for all iterations, and only the last verdict is kept. A
// nonzero verdict means the scan stopped before the end, so the bytes figure would overstate the
// work.
void Scan(benchmark::State& state, const std::string& name) {
  sapscan_test::FileIo file(PathOf(name));
  int32_t verdict = 0;
  for (auto _ : state) verdict = sapscan_scan_text(file.plugin(), name.c_str(), 0, 0);
  if (verdict != 0) state.SkipWithError("a verdict ended the scan early");
  off_t size = 0;
  if (FILE* f = fopen(PathOf(name).c_str(), "rb")) {
    fseeko(f, 0, SEEK_END);
    size = ftello(f);
    fclose(f);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_ScanText(benchmark::State& state) { Scan(state, "pages.html"); }
BENCHMARK(BM_ScanText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Best of three CPU times of one scan, in seconds.
double BestScanSeconds(const std::string& name) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    sapscan_test::FileIo file(PathOf(name));
    timespec a{}, b{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
    sapscan_scan_text(file.plugin(), name.c_str(), 0, 0);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
    const double t = double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
    if (i == 0 || t < best) best = t;
  }
  return best;
}

void PrintScaling(const char* what, const std::string& large, const std::string& small) {
  // Since the large file is 16 times the small one, the bound of 18 allows 12.5% above linear
  // growth.
  const double ratio = BestScanSeconds(large) / BestScanSeconds(small);
  printf("scaling %s: 16 times the input takes %.2f times as long (at most 18: %s)\n", what, ratio,
         ratio <= 18.0 ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  // The MB flag is read before the benchmark library is handed the command line.
  g_scan_mb = TakeScanMbFlag(&argc, argv, g_scan_mb);
  zorb_log_mask = 0;
  am_engine_sap_init();
  WriteFiles();

  // Three repetitions make each printed ratio the median of three pairs.
  InitializeRepeated(argc, argv, 3);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string scan = "BM_ScanText/iterations:3/real_time";
  reporter.PrintRatio(scan, "BM_Grep/iterations:3/real_time");
  reporter.PrintRatio(scan, "BM_Xmllint/iterations:1/real_time");
  reporter.PrintRatio(scan, "BM_PythonHtmlParser/iterations:1/real_time");
  PrintScaling("plain", "plain_large.html", "plain_small.html");
  PrintScaling("adversarial", "hostile_large.html", "hostile_small.html");
  benchmark::Shutdown();
  // The engine stays up until after PrintScaling, which runs scans of its own.
  am_engine_sap_fini();
  if (system(("rm -rf " + g_dir).c_str()) != 0) fprintf(stderr, "could not remove %s\n", g_dir.c_str());
  return 0;
}
