# Bash completion for pelorusctl, pelorus-reg, pelorus-regsvr and pelorus-sc.
# Source it (or install it as /usr/share/bash-completion/completions/NAME for each tool).
# The commands and options are read from the tool's own --help, so they always match
# the installed version.

# _pelorus_help_words TOOL SECTION [COMMAND]: the first word of each entry of a section
# ("Subcommands", "Options") of the tool's help, or of the command's.
_pelorus_help_words() {
  local tool=$1 section=$2
  shift 2
  "$tool" "$@" --help 2>/dev/null | awk -v section="$section:" '
    /^[^ ].*:$/ { inside = ($0 == section); next }
    inside && /^  [^ ]/ { n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i] }'
}

_pelorus_complete() {
  local tool=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]} command="" commands i
  commands=$(_pelorus_help_words "$tool" Subcommands)
  # The command is the first word after the tool that names one.
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ $'\n'$commands$'\n' == *$'\n'${COMP_WORDS[i]}$'\n'* ]]; then
      command=${COMP_WORDS[i]}
      break
    fi
  done
  COMPREPLY=()
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_pelorus_help_words "$tool" Options ${command:+"$command"})" -- "$cur")
  elif [[ -z $command && -n $commands ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
  else
    # Arguments: files (a library, a registry file); names and paths are typed.
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}

complete -F _pelorus_complete pelorusctl pelorus-reg pelorus-regsvr pelorus-sc
