# bash completion for tessarin
_tessarin() {
  local cur prev words cword
  _init_completion || return
  local commands="show run analyze where export dump plugins batch search corpus merge report"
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
    --sort)
      case "$command" in
        search) COMPREPLY=($(compgen -W "relevance path" -- "$cur")) ;;
        *) COMPREPLY=($(compgen -W "address name strings" -- "$cur")) ;;
      esac
      return ;;
    --strings)
      # show's --strings also stands alone, so a file may follow it.
      COMPREPLY=($(compgen -W "c all" -- "$cur"))
      [[ "$command" == show || -z "$command" ]] && _filedir
      return ;;
    --arch)
      COMPREPLY=($(compgen -W "x86_64 arm64" -- "$cur"))
      return ;;
    --threads|--break-after|--jobs|--limit|--grep|--match|--file-timeout|--max-memory|--shard|--binary) return ;;
    -o|--output|--db|--plugin|--from|--keep-projects) _filedir; return ;;
  esac
  if [[ "$cur" == -* ]]; then
    local options="--help --version"
    case "$command" in
      show|"") options="--yes --all --format --grep --match --sort --no-demangle --db --force --strings --threads --plugin --break-after --no-wait -q --quiet --arch --help" ;;
      run) options="--yes -o --output --db --force --strings --threads --plugin --break-after --no-wait -q --quiet --arch --help" ;;
      analyze) options="-o --output --db --force --strings --threads --no-wait -q --quiet --arch --help" ;;
      where) options="--db --arch --help" ;;
      export) options="--format -o --output --all --no-demangle --db --from --binary --arch --help" ;;
      dump) options="-o --output --db --arch --help" ;;
      plugins) options="--plugin --help" ;;
      batch) options="-o --output --jobs --shard --keep-projects --file-timeout --max-memory --retry-refused --jsonl --plugin --help" ;;
      search) options="--fts --limit --sort --format --help" ;;
      corpus) options="--help" ;;
      merge) options="-o --output --help" ;;
      report) options="--from -o --output --fts --limit --yes --db --force --strings --threads --plugin --break-after --no-wait -q --quiet --arch --help" ;;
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
