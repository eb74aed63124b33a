#!/usr/bin/env bash
# The cost of confining runs, side by side with a build before it:
#  1. start to finish of a small run (the demo's function through the real tool: upload, run,
#     download), RUNS runs in sequence, median and spread, for the build before, the build after
#     and the build after with --no-network (the difference is the network's set-up cost);
#  2. packing a 1 GiB output folder (one 1000 MiB file and 1000 small ones) with pack_bench
#     against `tar -cf - DIR | sha256sum` on the same folder, best of three;
#  3. the peak memory (VmHWM) of each vesk-local across a run whose output is that large.
#
#   bench/confine_bench.sh BEFORE_BIN_DIR AFTER_BIN_DIR [RUNS]
#   e.g. bench/confine_bench.sh /work/wt/before build/bin 20
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 BEFORE_BIN_DIR AFTER_BIN_DIR [RUNS]" >&2; exit 2; }
before=$(cd "$1" && pwd) after=$(cd "$2" && pwd)
runs=${3:-20}
repo=$(cd "$(dirname "$0")/.." && pwd)
vesk="$after/vesk"
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-confine-bench.XXXXXX")
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1
now() { date +%s%N; }

# Starts BINARY with FLAGS on a fresh data folder and signs in as the tool would.
start() {
  local name=$1 binary=$2
  shift 2
  local dir="$work/$name"
  mkdir -p "$dir/home"
  export HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config"
  unset VESK_KEY
  "$binary" --port 0 --data "$dir/data" --quiet "$@" >"$dir/address" 2>"$dir/server.log" &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$dir/address" ] && break; sleep 0.1; done
  VESK_API=$(head -n 1 "$dir/address")
  export VESK_API
  "$vesk" login >"$dir/login.out" 2>&1 &
  local login=$! approval=""
  for _ in $(seq 100); do
    approval=$(sed -n 's/^Open //p' "$dir/login.out")
    [ -n "$approval" ] && break
    sleep 0.1
  done
  curl -sS --fail -o /dev/null -d account=local "$approval"
  wait "$login"
}
stop() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

echo "== small runs: $runs in sequence, start to finish through the tool (ms)"
for setup in "before:$before/vesk-local" "after:$after/vesk-local" \
             "after-no-network:$after/vesk-local:--no-network"; do
  IFS=: read -r name binary flag <<<"$setup"
  start "$name" "$binary" ${flag:+"$flag"}
  (cd "$repo" && "$vesk" publish examples/summarise.json >/dev/null)
  times=()
  for i in $(seq "$runs"); do
    t0=$(now)
    if ! (cd "$repo" && "$vesk" run summarise --prompt "Summarise the notes" \
      --in examples/input --out "$work/$name/out$i" >/dev/null); then
      "$vesk" logs "$("$vesk" runs | awk 'NR == 1 { print $1 }')" >&2
      continue
    fi
    times+=($(( ($(now) - t0) / 1000000 )))
  done
  # The runs' own durations, from their start to their end in the service.
  "$vesk" runs --function summarise >"$work/$name/runs.txt" 2>/dev/null || true
  stop
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  median=$(echo "$sorted" | sed -n "$(( (runs + 1) / 2 ))p")
  echo "$name: median $median ms, min $(echo "$sorted" | head -1), max $(echo "$sorted" | tail -1)"
  echo "  in the service: $(awk '{ print $NF }' "$work/$name/runs.txt" | tr '\n' ' ')"
done

echo "== packing a 1 GiB output"
big="$work/big"
mkdir -p "$big/small"
head -c $((1000 << 20)) /dev/urandom >"$big/data.bin"
for i in $(seq 1000); do head -c 24000 /dev/urandom >"$big/small/f$i"; done
cat "$big/data.bin" "$big"/small/* >/dev/null  # in the page cache for both
for _ in 1 2 3; do
  "$after/pack_bench" "$big" "$work/pack.tar"
  rm -f "$work/pack.tar"
done
for _ in 1 2 3; do
  t0=$(now)
  (cd "$big" && tar -cf - . | sha256sum >/dev/null)
  ms=$(( ($(now) - t0) / 1000000 ))
  echo "tar|sha256sum  $ms ms  $(( $(du -sb "$big" | cut -f1) / 1000 / ms )) MB/s"
done

echo "== peak memory of vesk-local over a run with a 1000 MiB output"
for setup in "before:$before/vesk-local" "after:$after/vesk-local"; do
  IFS=: read -r name binary <<<"$setup"
  start "$name-big" "$binary" --max-upload 2000000000
  mkdir -p "$work/$name-big/fn"
  cat >"$work/$name-big/fn/big.json" <<'JSON'
{"name": "big", "base": "debian-12", "timeout_minutes": 10,
 "setup": ["head -c 1048576000 /dev/zero > output/big.bin"]}
JSON
  "$vesk" publish "$work/$name-big/fn/big.json" >/dev/null
  mkdir -p "$work/$name-big/in"
  echo x >"$work/$name-big/in/x"
  rss0=$(awk '/VmRSS/ {print $2}' "/proc/$server_pid/status")
  # The peak is read as soon as the run has ended, before the tool downloads the output.
  "$vesk" run big --prompt x --in "$work/$name-big/in" --out "$work/$name-big/out" \
    >/dev/null 2>&1 &
  tool=$!
  state=""
  for _ in $(seq 1200); do
    state=$("$vesk" runs --function big 2>/dev/null | awk 'NR == 1 { print $4 }')
    [ "$state" = succeeded ] || [ "$state" = failed ] && break
    sleep 0.1
  done
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status")
  kill "$tool" 2>/dev/null || true
  wait "$tool" 2>/dev/null || true
  echo "$name: run $state; RSS at start $((rss0 / 1024)) MiB, peak until the run ended $((hwm / 1024)) MiB"
  stop
  rm -rf "$work/$name-big"
done
