# bash completion for tessarin
_tessarin() {
  local cur prev words cword
  _init_completion || return
  local commands="show run analyze where export dump plugins batch search corpus merge"
  local command=""
  local i
  for ((i = 1; i < cword; i++)); do
    case "${words[i]}" in
      -*) ;;
      *) command="${words[i]}"; break ;;
    esac
  done
  case "$prev" in
    --format)
      case "$command" in
        export) COMPREPLY=($(compgen -W "json csv idapython ghidra r2" -- "$cur")) ;;
        search) COMPREPLY=($(compgen -W "table json csv" -- "$cur")) ;;
        *) COMPREPLY=($(compgen -W "table tsv csv json" -- "$cur")) ;;
      esac
      return ;;
    --sort) COMPREPLY=($(compgen -W "address name strings" -- "$cur")); return ;;
    --strings) COMPREPLY=($(compgen -W "c all" -- "$cur")); return ;;
    --threads|--break-after|--jobs|--limit|--grep|--match|--file-timeout|--max-memory|--shard|--binary) return ;;
    -o|--output|--db|--plugin|--from|--keep-projects) _filedir; return ;;
  esac
  if [[ "$cur" == -* ]]; then
    local options="--help --version"
    case "$command" in
      show|"") options="--yes --all --format --grep --match --sort --no-demangle --db --force --strings --threads --plugin --break-after --no-wait -q --quiet --help" ;;
      run) options="--yes -o --output --db --force --strings --threads --plugin --break-after --no-wait -q --quiet --help" ;;
      analyze) options="-o --output --db --force --strings --threads --no-wait -q --quiet --help" ;;
      where) options="--db --help" ;;
      export) options="--format -o --output --all --no-demangle --db --from --binary --help" ;;
      dump) options="-o --output --db --help" ;;
      plugins) options="--plugin --help" ;;
      batch) options="-o --output --jobs --shard --keep-projects --file-timeout --max-memory --jsonl --help" ;;
      search) options="--limit --format --help" ;;
      merge) options="-o --output --help" ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  if [[ -z "$command" ]]; then
    COMPREPLY=($(compgen -W "$commands" -- "$cur"))
  fi
  _filedir
}
complete -F _tessarin tessarin
