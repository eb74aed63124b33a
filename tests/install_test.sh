#!/usr/bin/env bash
# What a user of the Debian packages meets, from a built folder configured with
# CMAKE_INSTALL_PREFIX=/usr: builds the four packages (scripts/package, which fails on any
# lintian error or warning) and unpacks them into a scratch root. From there: `vesk help` runs;
# the doc folders hold what they should; vesk.pc names plain paths and no -std; tests/consumer
# builds through pkg-config as C++20 and as C++23, and through find_package(vesk) against the
# shared and the static library; the library guide's examples compile. Every consumer then runs
# against the unpacked vesk-local with a key from a real `vesk login`. Last, an install to
# another prefix writes that prefix into vesk.pc.
#   tests/install_test.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-install-XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "install test: $*" >&2
  exit 1
}

echo "-- build the Debian packages and unpack them into a scratch root"
scripts/package "$build"
root=$work/root
for p in vesk vesk-local libvesk0 libvesk-dev; do
  debs=(dist/"${p}"_*.deb)
  [ -e "${debs[0]}" ] || fail "no package $p was built"
  dpkg -x "${debs[0]}" "$root"
done
"$root/usr/bin/vesk" help >"$work/help.out" || fail "vesk help from the package failed"
grep -q '^  vesk login' "$work/help.out" || fail "vesk help from the package printed: $(cat "$work/help.out")"
so=$(compgen -G "$root/usr/lib/*/libvesk.so.0") || fail "libvesk0 holds no libvesk.so.0"
libdir=$(dirname "$so")
[ "$(readlink "$libdir/libvesk.so")" = libvesk.so.0 ] || fail "libvesk.so does not link to libvesk.so.0"
doc=$root/usr/share/doc
for f in "$libdir/libvesk.a" "$libdir/cmake/vesk/vesk-config.cmake" \
  "$root/usr/share/man/man1/vesk.1.gz" "$root/usr/share/man/man1/vesk-local.1.gz" \
  "$doc/libvesk-dev/library.md" "$doc/vesk-local/vesk-local.md" \
  "$doc"/{vesk,vesk-local,libvesk0,libvesk-dev}/{copyright,changelog.Debian.gz}; do
  [ -e "$f" ] || fail "no package holds ${f#"$root"}"
done
for example in examples/library/*.cc; do
  cmp -s "$example" "$doc/libvesk-dev/examples/$(basename "$example")" ||
    fail "libvesk-dev holds no copy of $example"
done

echo "-- vesk.pc gives plain paths and leaves the language level to the user"
export PKG_CONFIG_PATH=$libdir/pkgconfig
for expected in prefix=/usr includedir=/usr/include "libdir=${libdir#"$root"}"; do
  got=$(pkg-config --variable="${expected%%=*}" vesk)
  [ "${expected%%=*}=$got" = "$expected" ] || fail "vesk.pc gives ${expected%%=*}=$got, not $expected"
done
flags=$(PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 pkg-config --cflags --libs vesk)
[[ $flags == *-I/usr/include\ * && $flags != *-std* && $flags != *..* ]] ||
  fail "pkg-config --cflags --libs vesk gave: $flags"
# Pointed at the scratch root, as a user of a private prefix would do it.
pc=(pkg-config --define-variable=prefix="$root/usr")

echo "-- build an outside program through pkg-config as C++20 and C++23 and through find_package;"
echo "   compile the library guide's examples against the packaged headers"
# The builds are independent: they run side by side, each with a log of its own.
jobs=()
spawn() {
  local name=$1
  shift
  "$@" >"$work/$name.log" 2>&1 &
  jobs+=("$name:$!")
}
for std in c++20 c++23; do
  # shellcheck disable=SC2046 # the flags are words
  spawn "consumer-$std" c++ -std=$std -Wall -Wextra -Werror -o "$work/consumer-$std" tests/consumer/main.cc \
    $("${pc[@]}" --cflags --libs vesk)
done
for example in examples/library/*.cc; do
  # shellcheck disable=SC2046 # the flags are words
  spawn "$(basename "$example" .cc)" c++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror "$example" \
    $("${pc[@]}" --cflags vesk)
done
consumer_cmake() {
  local launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S tests/consumer -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" "${launcher[@]}" &&
    cmake --build "$work/consumer"
}
spawn consumer-cmake consumer_cmake
failed=""
for job in "${jobs[@]}"; do
  if ! wait "${job##*:}"; then
    cat "$work/${job%:*}.log" >&2
    failed+=" ${job%:*}"
  fi
done
[ -z "$failed" ] || fail "these builds against the packages failed:$failed"
for program in consumer-c++20 consumer-c++23 consumer/consumer; do
  readelf -d "$work/$program" | grep -q 'NEEDED.*\[libvesk\.so\.0\]' || fail "$program is not linked to libvesk.so.0"
done
readelf -d "$work/consumer/consumer_static" | grep -q 'libvesk\.so' && fail "consumer_static is linked to libvesk.so"

echo "-- run every consumer against the packaged vesk-local"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" no_proxy=127.0.0.1 NO_PROXY=127.0.0.1
unset VESK_KEY VESK_API
mkdir -p "$HOME"
"$root/usr/bin/vesk-local" --port 0 --data "$work/data" >"$work/address" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/address" ] && break
  sleep 0.1
done
VESK_API=$(head -n 1 "$work/address")
[ -n "$VESK_API" ] || fail "vesk-local printed no address: $(cat "$work/server.log")"
export VESK_API
# A key as a user gets one: `vesk login`, approved as the data folder's owner does.
"$root/usr/bin/vesk" login >"$work/login.out" 2>&1 &
login_pid=$!
approval=""
for _ in $(seq 100); do
  approval=$(sed -n 's/^Open //p' "$work/login.out")
  [ -n "$approval" ] && break
  sleep 0.1
done
[ -n "$approval" ] || fail "vesk login printed no approval address: $(cat "$work/login.out")"
scripts/approve "$work/data" "$approval" local || fail "the approval was refused"
wait "$login_pid" || fail "vesk login failed: $(cat "$work/login.out")"
VESK_KEY=$(cat "$XDG_CONFIG_HOME/vesk/key")
export VESK_KEY
for program in consumer-c++20 consumer-c++23 consumer/consumer consumer/consumer_static; do
  out=$(LD_LIBRARY_PATH=$libdir "$work/$program") || fail "$program failed"
  grep -q '^debian-12 ' <<<"$out" || fail "$program listed no debian-12 base: $out"
done
echo "$out"

echo "-- an install to another prefix names that prefix in vesk.pc"
cmake --install "$build" --component libvesk-dev --prefix "$work/prefix" >/dev/null
prefix_pc=$(find "$work/prefix" -name vesk.pc)
grep -qx "prefix=$work/prefix" "$prefix_pc" || fail "vesk.pc under $work/prefix says: $(head -n 1 "$prefix_pc")"
