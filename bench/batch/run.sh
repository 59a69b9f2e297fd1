#!/usr/bin/env bash
# The batch over this machine's own binaries (the system's programs and
# libraries, and Wine's Windows files when present), all cores, against the
# same file list through `xargs -P $(nproc) -n 1 objdump -d` and through
# `xargs -P $(nproc) -n 1 tessarin BINARY --yes`, in one run. Run by hand:
#
#   bash bench/batch/run.sh build/bin/tessarin [ROOT...]
#
# The small-file corpus: Wine's i386 files and /usr/bin as the roots.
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
# "WALL CPU": seconds of wall time and of user plus system time, the
# command's and every descendant's it waited for. CPU time tells more than
# wall time on a machine shared with other work.
timed() {
  /usr/bin/time -f '%e %U %S' -o "$scratch/time" "$@" >/dev/null 2>&1 || true
  awk '{printf "%s %s\n", $1, $2 + $3}' "$scratch/time"
}

mkdir -p "$scratch/projects"
# One invocation over the whole list: xargs's default command buffer
# (128 KiB) would split it into batches run one after another.
limit=$(($(getconf ARG_MAX) - 65536))
[ "$(wc -c <"$scratch/list")" -lt "$limit" ] || { echo "run.sh: the file list is too long for one command line" >&2; exit 2; }
read -r batch batch_cpu < <(timed bash -c 'xargs -0 -x -s "$0" "$1" batch -o "$2" <"$3"' "$limit" "$tessarin" "$scratch/corpus.db" "$scratch/list")
# BEFORE=another/tessarin adds its batch over the same list, for a change's
# figures before and after in one run.
if [ -n "${BEFORE:-}" ]; then
  read -r before before_cpu < <(timed bash -c 'xargs -0 -x -s "$0" "$1" batch -o "$2" <"$3"' "$limit" \
    "$(realpath "$BEFORE")" "$scratch/before.db" "$scratch/list")
fi
read -r objdump objdump_cpu < <(timed bash -c 'xargs -0 -P "$0" -n 1 objdump -d <"$1"' "$jobs" "$scratch/list")
# `tessarin BINARY --yes`, its project file in the scratch directory (a PID
# used again names another binary's file: --force replaces it, as before).
cat >"$scratch/one.sh" <<ONE
#!/bin/sh
TESSARIN_HOME="$scratch/home" exec "$tessarin" "\$1" --yes --force --db "$scratch/projects/\$\$.tdb"
ONE
chmod +x "$scratch/one.sh"
read -r loop loop_cpu < <(timed bash -c 'xargs -0 -P "$0" -n 1 "$1" <"$2"' "$jobs" "$scratch/one.sh" "$scratch/list")
corpus_size=$(stat -c %s "$scratch/corpus.db")
rows=$(dirname "$0")/rows.py

echo "files: $files ELF and PE files, $(python3 -c "print(f'{$bytes/1e9:.2f}')") GB, under ${roots[*]}; $jobs cores"
"$tessarin" corpus "$scratch/corpus.db" | head -3
ratio() { python3 -c "print(f'{$1/$2:.1f}')"; }
printf '| leg | time | batch is faster by | CPU time | batch uses less CPU by |\n|---|---|---|---|---|\n'
printf '| tessarin batch | %s s | | %s s | |\n' "$(seconds "$batch")" "$(seconds "$batch_cpu")"
[ -z "${BEFORE:-}" ] || printf '| %s batch | %s s | %s× | %s s | %s× |\n' "$BEFORE" "$(seconds "$before")" \
  "$(ratio "$before" "$batch")" "$(seconds "$before_cpu")" "$(ratio "$before_cpu" "$batch_cpu")"
printf '| xargs -P %s -n 1 objdump -d | %s s | %s× | %s s | %s× |\n' "$jobs" "$(seconds "$objdump")" \
  "$(ratio "$objdump" "$batch")" "$(seconds "$objdump_cpu")" "$(ratio "$objdump_cpu" "$batch_cpu")"
printf '| xargs -P %s -n 1 tessarin BINARY --yes | %s s | %s× | %s s | %s× |\n' "$jobs" "$(seconds "$loop")" \
  "$(ratio "$loop" "$batch")" "$(seconds "$loop_cpu")" "$(ratio "$loop_cpu" "$batch_cpu")"
printf 'corpus file: %s MB, %s of the binaries'"'"' %s MB\n' "$(python3 -c "print(f'{$corpus_size/1e6:.1f}')")" \
  "$(python3 -c "print(f'{$corpus_size/$bytes:.4f}')")" "$(python3 -c "print(f'{$bytes/1e6:.0f}')")"
python3 "$rows" "$scratch/corpus.db"
[ -z "${BEFORE:-}" ] || python3 "$rows" "$scratch/before.db"
