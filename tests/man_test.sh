#!/usr/bin/env bash
# Checks the manual pages with groff: every page must format without a single warning.
# Exits 77 (skipped) when groff is not installed. Usage: man_test.sh [PAGE...]
set -uo pipefail
if ! command -v groff >/dev/null; then
  echo "groff is not installed (Debian: groff-base); manual pages not checked"
  exit 77
fi
pages=("$@")
((${#pages[@]})) || pages=("$(dirname "$0")"/../man/*.1)

status=0
for page in "${pages[@]}"; do
  # -ww turns on every warning; -z formats without writing the result.
  warnings=$(LC_ALL=C groff -man -ww -z "$page" 2>&1)
  if [[ -n $warnings || ! -s $page ]]; then
    printf 'FAIL: %s\n%s\n' "$page" "$warnings"
    status=1
  fi
done
((status)) || echo "manual pages: ${#pages[@]} checked, no warnings"
exit $status
