#!/usr/bin/env bash
# The text scanner against html5lib over every python3.11-doc page and 2000
# generated pages, in every unit mode (with and without a mark) at read sizes
# 1, 7, 64 and 4032; lists the pages flagged by the scanner alone. The CI
# test runs a sample of the same (sapscan.html_oracle).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build" --target sapscan_probe >/dev/null
exec /usr/bin/python3 "$root/Modules/zorb_scanctrl/sapscan/tests/html_oracle_test.py" \
  "$root/build/tests/sapscan_probe" --all
