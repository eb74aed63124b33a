# bash completion for vesk: commands, each command's options, folders after --in and --out,
# function files after publish. Run and function identifiers are not completed.
# Stands alone: it needs nothing from the bash-completion package.

# What the word under the cursor is, given the option names that take a value and the words
# from the command's first option on: "opt" when an option may go there, "val NAME" when it is
# the value of option NAME, nothing when the options have ended (the tool ignores the rest).
_vesk_position() {
  local valued=$1 w name
  shift
  while (($#)); do
    w=$1
    shift
    [[ $w == -- || $w != -?* ]] && return
    name=${w#-}
    name=${name#-}
    [[ $name == *=* ]] && continue
    if [[ " $valued " == *" $name "* ]]; then
      if ((!$#)); then
        echo "val $name"
        return
      fi
      shift
    fi
  done
  echo opt
}

_vesk() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  # bash splits "--out=DIR" at "=": join the pieces again so the words read as the tool reads
  # them; the text to complete is then only what follows the "=".
  local -a words=()
  local i w joining=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    if [[ $w == = ]] && ((${#words[@]})); then
      words[-1]+==
      joining=1
    elif ((joining)); then
      words[-1]+=$w
      joining=0
    else
      words+=("$w")
    fi
  done
  if [[ $cur == = ]] && ((${#words[@]})); then
    words[-1]+==
    joining=1
    cur=
  fi
  COMPREPLY=()

  if ((${#words[@]} == 0)); then
    COMPREPLY=($(compgen -W "login bases functions publish run runs show logs output help" -- "$cur"))
    return
  fi

  local cmd=${words[0]} options valued first=2
  case $cmd in
    publish)
      if ((${#words[@]} == 1)); then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X '!*.json' -- "$cur"))
      fi
      return
      ;;
    run)
      options="--prompt -p --in --out --version --webhook --ref --detach"
      valued="prompt p in out version webhook ref"
      ;;
    runs)
      options="--function --state"
      valued="function state"
      first=1
      ;;
    logs)
      options="--follow"
      valued=""
      ;;
    output)
      options="--out"
      valued="out"
      ;;
    *)
      return
      ;;
  esac
  # run, logs and output take a function or run identifier before their options.
  ((${#words[@]} < first)) && return

  local position name
  if ((joining)) && [[ ${words[-1]} == -*= ]]; then
    # The value after "--option=".
    name=${words[-1]#-}
    name=${name#-}
    position="val ${name%%=*}"
  else
    position=$(_vesk_position "$valued" "${words[@]:first}")
  fi
  case $position in
    opt)
      COMPREPLY=($(compgen -W "$options" -- "$cur"))
      ;;
    "val in" | "val out")
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -d -- "$cur"))
      ;;
    "val state")
      COMPREPLY=($(compgen -W "active succeeded failed" -- "$cur"))
      ;;
  esac
}

complete -F _vesk vesk
