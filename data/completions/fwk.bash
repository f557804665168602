# bash completion for fwk. Member slugs, share IDs and parked teams come from
# the running daemon; without one they are simply not offered.

_fwk_json_values() {  # KEY COMMAND...: the values of "KEY" in fwk's JSON answer
  local key=$1
  shift
  fwk "$@" --json 2>/dev/null | sed -n "s/^ *\"$key\": \"\\([^\"]*\\)\".*/\\1/p"
}

_fwk() {
  local cur prev cmd i
  COMPREPLY=()
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  cmd=
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -*) ;;
      *) cmd=${COMP_WORDS[i]}; break ;;
    esac
  done

  case $prev in
    --with) COMPREPLY=($(compgen -W "$(_fwk_json_values slug members)" -- "$cur")); return ;;
    --parked) COMPREPLY=($(compgen -W "$(_fwk_json_values id parked)" -- "$cur")); return ;;
    --hours | --email) return ;;
  esac
  if [[ -z $cmd ]]; then
    COMPREPLY=($(compgen -W "status team join invite members remove devices leave switch parked
      share unshare shares ls get cat pin unpin transfers --json --help --version" -- "$cur"))
    return
  fi
  case $cmd in
    team) COMPREPLY=($(compgen -W "create" -- "$cur")) ;;
    invite) COMPREPLY=($(compgen -W "--hours --email --json" -- "$cur")) ;;
    remove) COMPREPLY=($(compgen -W "$(_fwk_json_values slug members)" -- "$cur")) ;;
    switch) COMPREPLY=($(compgen -W "--parked" -- "$cur")) ;;
    share)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--with --json" -- "$cur"))
      else
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -d -- "$cur"))
      fi
      ;;
    unshare)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -W "$(_fwk_json_values id shares)" -- "$cur") $(compgen -d -- "$cur"))
      ;;
    get)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$cur"))
      ;;
    *) COMPREPLY=($(compgen -W "--json" -- "$cur")) ;;
  esac
}
complete -F _fwk fwk
