#!/usr/bin/env bash
# Upload and download of whole folders by vesk, side by side with the script a user would write
# and with this machine's floor, against a loopback storage that drains the body.
#
#   bench/transfer_bench.sh [BUILD_DIR] [VESK_BINARY]
#
# Folders: 3 files of 100 MiB; 5,000 files of 4 KiB in 40 folders.
# Upload:   vesk run F --in DIR --detach      script: tar -cf A -C DIR . && sha256sum A && curl -T A URL
#           floor: (tar -cf - -C DIR . | openssl dgst -sha256) + (curl -T A URL, A cached)
# Download: vesk output run_bench --out DIR   script: curl -o A URL && sha256sum A && tar -xf A -C DIR
#           floor: (curl -s URL | openssl dgst -sha256) + (tar -xf A -C DIR)
# Each figure is the median of 3 runs, the contenders alternated; RSS is the peak resident set.
set -euo pipefail
build=${1:-build}
vesk=${2:-$build/bin/vesk}
server=$build/bin/transfer_server
rounds=3
[[ -x $vesk && -x $server ]] || { echo "transfer_bench: build vesk and transfer_server first" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "transfer_bench: needs /usr/bin/time (scripts/deps)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/transfer-bench-XXXXXX")
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The two input folders, from random bytes so nothing compresses or deduplicates.
mkdir -p "$work/large" "$work/small"
for i in 0 1 2; do head -c $((100 << 20)) /dev/urandom >"$work/large/big$i"; done
for d in $(seq -w 0 39); do
  mkdir "$work/small/d$d"
  head -c $((125 * 4096)) /dev/urandom | (cd "$work/small/d$d" && split -b 4096 -a 3 -d - f)
done

# Runs "$@" under /usr/bin/time; appends "SECONDS RSS_KIB" to the file named by $1.
timed() {
  local into=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/t" "$@" >/dev/null 2>"$work/err" || {
    echo "transfer_bench: failed: $*" >&2
    cat "$work/err" >&2
    exit 1
  }
  tail -n 1 "$work/t" >>"$into"
}

# Median of column $2 of file $1.
median() { awk -v c="$2" '{ print $c }' "$1" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-9s %-22s %8s %8s %8s %8s %8s %9s %9s %9s\n' direction folder vesk script floor \
  'v/script' 'v/floor' 'vesk RSS' 'scr RSS' archive
printf '%-9s %-22s %8s %8s %8s %8s %8s %9s %9s %9s\n' '' '' s s s '' '' MiB MiB MiB

for folder in large small; do
  case $folder in
  large) label="3 x 100 MiB" ;;
  small) label="5000 x 4 KiB, 40 dirs" ;;
  esac
  dir=$work/$folder
  archive=$work/$folder.tar
  tar -cf "$archive" -C "$dir" .
  archive_mib=$(awk -v b="$(stat -c %s "$archive")" 'BEGIN { printf "%.1f", b / 1048576 }')

  "$server" "$archive" >"$work/port" &
  pid=$!
  for _ in $(seq 600); do [[ -s $work/port ]] && break; sleep 0.1; done
  [[ -s $work/port ]] || { echo "transfer_bench: the storage server did not start" >&2; exit 1; }
  port=$(head -n 1 "$work/port")
  api=http://127.0.0.1:$port
  export VESK_KEY=bench VESK_API=$api

  rm -f "$work"/r.*
  for _ in $(seq $rounds); do
    # Upload.
    timed "$work/r.up.vesk" "$vesk" run F --prompt p --in "$dir" --detach
    rm -f "$work/a.tar"
    timed "$work/r.up.script" bash -c "tar -cf '$work/a.tar' -C '$dir' . && sha256sum '$work/a.tar' &&
      curl -sS -T '$work/a.tar' '$api/storage/in'"
    timed "$work/r.up.read" bash -c "tar -cf - -C '$dir' . | openssl dgst -sha256"
    timed "$work/r.up.send" curl -sS -T "$archive" "$api/storage/in"
    # Download.
    rm -rf "$work/out"
    sync
    timed "$work/r.down.vesk" "$vesk" output run_bench --out "$work/out"
    rm -rf "$work/out" "$work/b.tar"
    sync
    timed "$work/r.down.script" bash -c "curl -sS -o '$work/b.tar' '$api/storage/out' &&
      sha256sum '$work/b.tar' && mkdir -p '$work/out' && tar -xf '$work/b.tar' -C '$work/out'"
    timed "$work/r.down.fetch" bash -c "curl -sS '$api/storage/out' | openssl dgst -sha256"
    rm -rf "$work/out"
    mkdir -p "$work/out"
    sync
    timed "$work/r.down.extract" tar -xf "$archive" -C "$work/out"
    rm -rf "$work/out"
  done
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=

  for dirn in up down; do
    v=$(median "$work/r.$dirn.vesk" 1)
    s=$(median "$work/r.$dirn.script" 1)
    if [[ $dirn == up ]]; then
      f=$(awk -v a="$(median "$work/r.up.read" 1)" -v b="$(median "$work/r.up.send" 1)" 'BEGIN { print a + b }')
      name=upload
    else
      f=$(awk -v a="$(median "$work/r.down.fetch" 1)" -v b="$(median "$work/r.down.extract" 1)" 'BEGIN { print a + b }')
      name=download
    fi
    vr=$(median "$work/r.$dirn.vesk" 2)
    sr=$(median "$work/r.$dirn.script" 2)
    awk -v n="$name" -v l="$label" -v v="$v" -v s="$s" -v f="$f" -v vr="$vr" -v sr="$sr" -v a="$archive_mib" \
      'BEGIN { printf "%-9s %-22s %8.2f %8.2f %8.2f %8.2f %8.2f %9.1f %9.1f %9s\n",
               n, l, v, s, f, v / s, v / f, vr / 1024, sr / 1024, a }'
  done
  rm -f "$archive"
done
