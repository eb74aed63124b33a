#!/usr/bin/env bash
# The load benchmark of two builds side by side: each build's local_load runs against its own
# vesk-local (50 clients by default), the two alternating for ROUNDS rounds so that both see the
# same machine, and the figures of every round are printed with the build they came from.
#
#   bench/local_load.sh BEFORE_BIN_DIR AFTER_BIN_DIR [ROUNDS] [local_load flags...]
#   e.g. bench/local_load.sh ../main/build/bin build/bin 3 --seconds 20
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 BEFORE_BIN_DIR AFTER_BIN_DIR [ROUNDS] [flags...]" >&2; exit 2; }
before=$1 after=$2
rounds=${3:-3}
shift $(( $# >= 3 ? 3 : 2 ))
for round in $(seq "$rounds"); do
  for build in before after; do
    dir=${!build}
    echo "== round $round, $build ($dir)"
    "$dir/local_load" --server "$dir/vesk-local" "$@" | grep -E '^(start|list|total|ok|FAILED)'
  done
done
