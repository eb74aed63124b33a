#!/usr/bin/env bash
# What a user of an installed vesk meets, from a built folder configured with
# CMAKE_INSTALL_PREFIX=/usr: installs it to a temporary prefix; builds tests/consumer against
# it once through find_package(vesk) and once through pkg-config alone; runs both against the
# built vesk-local with a key from a real `vesk login`; builds the Debian packages, unpacks vesk
# and libvesk-dev into a scratch root and runs `vesk help` from there. The examples of the library
# guide compile against the installed headers.
#   tests/install_test.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd)
repo=$(pwd)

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

echo "-- install to a temporary prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/vesk bin/vesk-local include/vesk/client.h include/vesk/version.h; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
pcdir=$(dirname "$(find "$prefix" -name vesk.pc)")

echo "-- build an outside program through find_package(vesk)"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S tests/consumer -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" "${launcher[@]}" >/dev/null
cmake --build "$work/consumer" >/dev/null

echo "-- build it through pkg-config alone"
# shellcheck disable=SC2046 # the flags are words
c++ -o "$work/consumer-pc" tests/consumer/main.cc $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs vesk)

echo "-- the library guide's examples compile against it"
for example in examples/library/*.cc; do
  # shellcheck disable=SC2046 # the flags are words
  c++ -fsyntax-only -Wall -Wextra -Werror "$example" $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags vesk) ||
    fail "$example does not compile against the installed headers"
done

echo "-- run both against vesk-local"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" no_proxy=127.0.0.1 NO_PROXY=127.0.0.1
unset VESK_KEY VESK_API
mkdir -p "$HOME"
"$prefix/bin/vesk-local" --port 0 --data "$work/data" >"$work/address" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/address" ] && break
  sleep 0.1
done
VESK_API=$(head -n 1 "$work/address")
[ -n "$VESK_API" ] || fail "vesk-local printed no address"
export VESK_API
# A key as a user gets one: `vesk login`, approved as the data folder's owner does.
"$prefix/bin/vesk" login >"$work/login.out" 2>&1 &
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
for program in "$work/consumer/consumer" "$work/consumer-pc"; do
  out=$("$program") || fail "$program failed"
  grep -q '^debian-12 ' <<<"$out" || fail "$program listed no debian-12 base: $out"
done
echo "$out"

echo "-- build the Debian packages; run vesk from a scratch root"
scripts/package "$build" >/dev/null
root=$work/root
for p in vesk libvesk-dev; do
  deb=$(ls dist/${p}_*.deb)
  dpkg -x "$deb" "$root"
done
"$root/usr/bin/vesk" help >"$work/help.out" || fail "vesk help from the package failed"
grep -q '^  vesk login' "$work/help.out" || fail "vesk help from the package printed: $(cat "$work/help.out")"
for f in usr/include/vesk/version.h usr/lib/*/libvesk.a usr/lib/*/pkgconfig/vesk.pc usr/lib/*/cmake/vesk/vesk-config.cmake; do
  compgen -G "$root/$f" >/dev/null || fail "libvesk-dev holds no $f"
done
ls -1 "$repo"/dist/*.deb
