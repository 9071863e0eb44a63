#!/usr/bin/env bash
# Runs every benchmark once with tiny sizes, so a benchmark that no longer
# runs fails CI: each must exit 0 and print at least one "ratio" line. No
# figure is judged here; timings from such a run mean nothing.
#   bench/smoke.sh [build directory, default build]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bin=$build/bin
export ZORB_BENCH_SMOKE=1
once="--benchmark_repetitions=1 --benchmark_min_time=0.001"
failed=0

run() {
  local name=$1 t0=$SECONDS out rc
  shift
  out=$(timeout 300 "$@" 2>&1)
  rc=$?
  if [ $rc -ne 0 ] || ! grep -q '^ratio ' <<<"$out"; then
    echo "bench smoke: $name FAILED (exit $rc, $(grep -c '^ratio ' <<<"$out") ratio lines)"
    tail -n 30 <<<"$out"
    failed=1
  else
    echo "bench smoke: $name ok ($((SECONDS - t0)) s, $(grep -c '^ratio ' <<<"$out") ratio lines)"
  fi
}

scratch=$(mktemp -d /tmp/bench_smoke.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

run event_send_bench "$bin/event_send_bench" $once
run log_bench "$bin/log_bench" $once
run scancache_bench "$bin/scancache_bench" $once
run dispatch_bench "$bin/dispatch_bench" $once
run cmd_socket_bench "$bin/cmd_socket_bench" $once
run agent_event_bench "$bin/agent_event_bench" $once
run detection_sender_bench "$bin/detection_sender_bench" $once
run sapscan_text_bench "$bin/sapscan_text_bench" $once
run sapscan_scan_bench "$bin/sapscan_scan_bench" $once --scan_mb=1
run sapscan_html_bench "$bin/sapscan_html_bench" $once --scan_mb=1
run woxx_bench "$bin/woxx_bench" $once --scan_mb=1
run rtscan_walk_bench "$bin/rtscan_walk_bench" $once --files=200
run scanctrl_scan_bench "$bin/scanctrl_scan_bench" $once --files=200
run share_settle_bench "$bin/share_settle_bench" $once --files=20
run brenx_bench "$bin/brenx_bench" $once --scan_mb=8 --tree_files=100 --bench_dir="$scratch"
run woxc_bench.py /usr/bin/python3 "$root/bench/woxc_bench.py" --woxc "$bin/woxc" --patterns 200 --runs 1
run manual_scan_bench.py /usr/bin/python3 "$root/bench/manual_scan_bench.py" --build "$build" --small 50 \
  --signatures 20 --runs 1 --count-allocations
run busy_cpu_scan.py /usr/bin/python3 "$root/bench/busy_cpu_scan.py" --build "$build" --small 50 --signatures 20 \
  --runs 1
exit $failed
