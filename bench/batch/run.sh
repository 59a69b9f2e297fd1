#!/usr/bin/env bash
# The batch over this machine's own binaries (the system's programs and
# libraries, and Wine's Windows files when present), all cores, against the
# same file list through `xargs -P $(nproc) -n 1 objdump -d` and through
# `xargs -P $(nproc) -n 1 tessarin BINARY --yes`, in one run. Run by hand:
#
#   bash bench/batch/run.sh build/bin/tessarin [ROOT...]
#
# Default roots: /usr/bin /usr/sbin /usr/lib /usr/libexec. Nothing is written
# beside the binaries: each `tessarin BINARY` keeps its project file in a
# scratch directory (--db), removed at the end.
set -euo pipefail
tessarin=$(realpath "$1")
shift
roots=("$@")
[ ${#roots[@]} -gt 0 ] || roots=(/usr/bin /usr/sbin /usr/lib /usr/libexec)
jobs=$(nproc)
scratch=$(mktemp -d /tmp/tessarin-bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The file list: every regular ELF or PE file, once, by the batch's own rule
# (magic bytes), so all three legs see the same files.
find "${roots[@]}" -type f -size +0 -print0 2>/dev/null |
  python3 "$(dirname "$0")/../list_binaries.py" >"$scratch/list"
files=$(tr -cd '\0' <"$scratch/list" | wc -c)
bytes=$(xargs -0 stat -c %s <"$scratch/list" | awk '{s += $1} END {print s}')

seconds() { python3 -c 'import sys; print(f"{float(sys.argv[1]):.1f}")' "$1"; }
timed() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  python3 -c 'import sys; print(float(sys.argv[2]) - float(sys.argv[1]))' "$start" "$end"
}

mkdir -p "$scratch/projects"
# One invocation over the whole list: xargs's default command buffer
# (128 KiB) would split it into batches run one after another.
limit=$(($(getconf ARG_MAX) - 65536))
[ "$(wc -c <"$scratch/list")" -lt "$limit" ] || { echo "run.sh: the file list is too long for one command line" >&2; exit 2; }
batch=$(timed bash -c 'xargs -0 -x -s "$0" "$1" batch -o "$2" <"$3"' "$limit" "$tessarin" "$scratch/corpus.db" "$scratch/list")
objdump=$(timed bash -c 'xargs -0 -P "$0" -n 1 objdump -d <"$1"' "$jobs" "$scratch/list")
# `tessarin BINARY --yes`, its project file in the scratch directory (a PID
# used again names another binary's file: --force replaces it, as before).
cat >"$scratch/one.sh" <<ONE
#!/bin/sh
exec "$tessarin" "\$1" --yes --force --db "$scratch/projects/\$\$.tdb"
ONE
chmod +x "$scratch/one.sh"
loop=$(timed bash -c 'xargs -0 -P "$0" -n 1 "$1" <"$2"' "$jobs" "$scratch/one.sh" "$scratch/list")
corpus_size=$(stat -c %s "$scratch/corpus.db")

echo "files: $files ELF and PE files, $(python3 -c "print(f'{$bytes/1e9:.2f}')") GB, under ${roots[*]}; $jobs cores"
"$tessarin" corpus "$scratch/corpus.db" | head -3
printf '| leg | time | batch is faster by |\n|---|---|---|\n'
printf '| tessarin batch | %s s | |\n' "$(seconds "$batch")"
printf '| xargs -P %s -n 1 objdump -d | %s s | %s× |\n' "$jobs" "$(seconds "$objdump")" \
  "$(python3 -c "print(f'{$objdump/$batch:.1f}')")"
printf '| xargs -P %s -n 1 tessarin BINARY --yes | %s s | %s× |\n' "$jobs" "$(seconds "$loop")" \
  "$(python3 -c "print(f'{$loop/$batch:.1f}')")"
printf 'corpus file: %s MB, %s of the binaries'"'"' %s MB\n' "$(python3 -c "print(f'{$corpus_size/1e6:.1f}')")" \
  "$(python3 -c "print(f'{$corpus_size/$bytes:.4f}')")" "$(python3 -c "print(f'{$bytes/1e6:.0f}')")"
