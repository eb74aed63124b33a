#!/usr/bin/env bash
# Loads the bash completion of vesk and checks the words it offers for a table of command
# lines, as bash would ask for them at <TAB>. Usage: completion_test.sh [completions/vesk.bash]
set -uo pipefail
script=${1:-"$(dirname "$0")/../completions/vesk.bash"}
# shellcheck source=../completions/vesk.bash
source "$script" || exit 1

# Folders and files for the cases that complete paths.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir data docs
touch summarise.json notes.txt

# The words offered for a command line whose last word is the one being completed, sorted and
# joined by blanks. bash splits "--opt=value" at "=", so the cases spell that as bash does.
offered() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _vesk || true
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | paste -sd ' ' -
}

failures=0
expect() {
  local want=$1
  shift
  local got
  got=$(offered "$@")
  if [[ $got != "$want" ]]; then
    printf 'FAIL: %s<TAB>\n  want: %s\n  got:  %s\n' "$*" "$want" "$got"
    failures=$((failures + 1))
  fi
}

run_options="--detach --in --out --prompt --ref --version --webhook"

expect "run runs" vesk ru
expect "bases functions help login logs output publish run runs show" vesk ""
expect "$run_options" vesk run x --
expect "$run_options -p" vesk run x ""
expect "--detach" vesk run x --prompt "hi there" --d
expect "--detach" vesk run x -p=hi --d
expect "" vesk run --                      # the function comes before the options
expect "" vesk run x stray --              # a plain word ends the options
expect "" vesk run x -- --                 # so does "--"
expect "" vesk run x --prompt --           # the value of --prompt, not an option
expect "data docs" vesk run x --in d
expect "data docs" vesk run x --out = d
expect "$run_options" vesk run x --out = d --   # options after "--out=d" go on
expect "--function --state" vesk runs --
expect "--state" vesk runs --function summarise --s
expect "active failed succeeded" vesk runs --state ""
expect "succeeded" vesk runs --state = s
expect "--follow" vesk logs run_1 -
expect "" vesk logs --
expect "--out" vesk output run_1 --
expect "data docs" vesk output run_1 --out ""
expect "data docs summarise.json" vesk publish ""
expect "" vesk publish summarise.json ""
expect "" vesk show ""
expect "" vesk bases ""

if ((failures)); then
  echo "$failures completion case(s) failed"
  exit 1
fi
echo "bash completion: all cases pass"
