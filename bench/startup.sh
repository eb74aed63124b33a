#!/usr/bin/env bash
# Start-up cost of the tool: N runs of `vesk help` beside N runs of /bin/true, the cost of
# merely starting a process. Uses hyperfine when it is installed, else a plain loop.
# Usage: bench/startup.sh [N] (default 200); the tool must be built (build/bin/vesk).
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-200}
vesk=${VESK:-build/bin/vesk}
[[ -x $vesk ]] || { echo "build the tool first: $vesk is missing" >&2; exit 1; }

if command -v hyperfine >/dev/null; then
  exec hyperfine -N --warmup 10 --runs "$n" "$vesk help" "/bin/true"
fi

# Prints the mean wall time of one run of the command, in microseconds.
mean_us() {
  local start end i
  for ((i = 0; i < 10; i++)); do "$@" >/dev/null; done  # warm the caches
  start=$(date +%s%N)
  for ((i = 0; i < n; i++)); do "$@" >/dev/null; done
  end=$(date +%s%N)
  echo $(((end - start) / n / 1000))
}

tool=$(mean_us "$vesk" help)
base=$(mean_us /bin/true)
printf '%-16s %8s\n' "command" "mean"
printf '%-16s %6d us\n' "vesk help" "$tool" "/bin/true" "$base"
printf 'vesk help costs %d us more than starting /bin/true (%d runs each)\n' \
  "$((tool - base))" "$n"
