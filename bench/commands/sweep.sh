#!/usr/bin/env bash
# Peak memory against file size for every ELF or PE file over a size floor on
# this machine: `tessarin analyze` with its save, and the first `tessarin
# BINARY --yes` (analysis, run, save), one file at a time, each command's peak
# RSS as wait4 reports it. Prints a markdown table sorted by the worse of the
# two ratios, then the median, the worst and how many files stay under twice
# their size. Run by hand:
#
#   bash bench/commands/sweep.sh build/bin/tessarin [ROOT...]
#
# Default roots: /usr /opt. MIN_MIB=N sets the floor (default 10). Project
# files go to a scratch directory, removed at the end; nothing is written
# beside the binaries.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: sweep.sh TESSARIN [ROOT...]" >&2; exit 2; }
tessarin=$(realpath "$1")
shift
roots=("$@")
[ ${#roots[@]} -gt 0 ] || roots=(/usr /opt)
min_mib=${MIN_MIB:-10}
scratch=$(mktemp -d /tmp/tessarin-sweep.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# One line per file, by the program's own rule (magic bytes); hard links and
# symbolic links once.
find "${roots[@]}" -xdev -type f -size +"${min_mib}"M -print0 2>/dev/null |
  python3 "$(dirname "$0")/../list_binaries.py" --lines >"$scratch/files"

# Peak RSS in KiB of one command as wait4 reports it, or "-" when it failed.
peak() {
  python3 -c '
import os, subprocess, sys
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, usage = os.wait4(p.pid, 0)
print(usage.ru_maxrss if status == 0 else "-")
' "$@"
}

: >"$scratch/rows"
while IFS= read -r f; do
  bytes=$(stat -c %s "$f")
  rm -f "$scratch/a.tdb" "$scratch/b.tdb"
  a=$(peak "$tessarin" analyze "$f" -o "$scratch/a.tdb")
  r=$(peak "$tessarin" "$f" --yes --db "$scratch/b.tdb")
  printf '%s\t%s\t%s\t%s\n' "$f" "$bytes" "$a" "$r" >>"$scratch/rows"
done <"$scratch/files"

python3 - "$scratch/rows" "$(nproc)" <<'EOF'
import statistics, sys
rows, failed = [], []
for line in open(sys.argv[1]):
    path, size, a, r = line.rstrip("\n").split("\t")
    size = int(size)
    if a == "-" or r == "-":
        failed.append(path)
        continue
    ra, rr = int(a) * 1024 / size, int(r) * 1024 / size
    rows.append((max(ra, rr), path, size, int(a), ra, int(r), rr))
rows.sort(reverse=True)
print(f"{len(rows)} files over the floor, {sys.argv[2]} cores\n")
print("| file | MiB | analyze peak MiB | x file | first run peak MiB | x file |")
print("|---|---:|---:|---:|---:|---:|")
for _, path, size, a, ra, r, rr in rows:
    print(f"| {path} | {size / 2**20:.1f} | {a / 1024:.1f} | {ra:.2f} | {r / 1024:.1f} | {rr:.2f} |")
if rows:
    for name, i in (("analyze", 4), ("first run", 6)):
        v = [row[i] for row in rows]
        under = sum(x < 2 for x in v)
        print(f"\n{name}: median {statistics.median(v):.2f}x, worst {max(v):.2f}x, "
              f"{under} of {len(v)} under 2x")
    both = sum(row[0] < 2 for row in rows)
    print(f"both under 2x: {both} of {len(rows)}")
for path in failed:
    print(f"failed: {path}")
EOF
