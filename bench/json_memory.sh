#!/usr/bin/env bash
# Peak memory of reading hostile replies and log parts: each case of json_memory runs in a fresh
# process under an address-space cap, and /usr/bin/time reports the peak resident set even when
# the process dies. The goal: peak <= the text + 3 x its size + 16 MiB beyond the records read,
# and running out of memory is an error, never an abort.
#   bench/json_memory.sh [BUILD_DIR] [LIMIT_MB]
# JSON_MEMORY=path/to/json_memory runs another build of the driver (for before/after figures).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
limit=${2:-4096}
bin=${JSON_MEMORY:-$build/bin/json_memory}
if [[ -z ${JSON_MEMORY:-} ]]; then
  cmake --build "$build" --target json_memory >/dev/null
fi

run() {
  local out status rss
  out=$(/usr/bin/time -f 'rss %M' "$bin" "$@" --limit-mb "$limit" 2>&1) && status=0 || status=$?
  rss=$(sed -n 's/^rss \([0-9]*\)$/\1/p' <<<"$out")
  grep -v '^rss ' <<<"$out" | grep -v '^Command' || true
  if ((status != 0)); then
    printf '%-8s exit %d, peak %d MiB\n' "$1" "$status" "$((rss / 1024))"
  fi
}

run pad 64
run cut 64
run syntax 64
run runs 64
run zeros 64
run logline 100
run logtext 100
run listing 64
