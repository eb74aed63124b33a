#!/usr/bin/env bash
# Compares the library's log parsing with Python's json module on the same 100 MB log.
#   bench/log_bench.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
log=$(mktemp)
trap 'rm -f "$log"' EXIT

vesk_line=$("$build/bin/log_bench" --write "$log")
echo "$vesk_line"
vesk_mbs=$(sed -n 's/.* \([0-9.]*\) MB\/s$/\1/p' <<<"$vesk_line")

py_line=$(python3 - "$log" <<'PY'
import json, sys, time
data = open(sys.argv[1], "rb").read()
best = None
for _ in range(3):
    start = time.perf_counter()
    events = []
    for line in data.split(b"\n"):
        try:
            obj = json.loads(line)
        except ValueError:
            continue
        if obj is not None and not isinstance(obj, dict):
            continue
        kind = at = None
        if obj is not None:
            kind = obj.pop("kind", None)
            at = obj.pop("at", None)
        events.append((at, kind, obj))
    secs = time.perf_counter() - start
    best = secs if best is None else min(best, secs)
print(f"python3 json per line: {len(data) / 1e6:.1f} MB, {len(events)} events, "
      f"best of 3: {best:.3f} s, {len(data) / 1e6 / best:.1f} MB/s")
PY
)
echo "$py_line"
py_mbs=$(sed -n 's/.* \([0-9.]*\) MB\/s$/\1/p' <<<"$py_line")
awk -v v="$vesk_mbs" -v p="$py_mbs" 'BEGIN { printf "ratio vesk / python3: %.1fx\n", v / p }'
