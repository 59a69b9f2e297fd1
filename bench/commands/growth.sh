#!/usr/bin/env bash
# Time and peak memory of the main command against the size of its input:
# for each of a ladder of sizes from 100 KB to the largest ELF or PE file of
# the machine, the file nearest it (by the program's own rule, magic bytes),
# its first `tessarin BINARY --yes` (analysis, run, save; the best of
# REPEAT runs, default 3) and its second (the project file up to date), peak
# RSS as wait4 reports it. Prints a markdown table with the time per MiB of
# the file and of its executable sections, and the exponent of a least-
# squares fit of log time (and log peak) on log size: 1 is linear growth.
# Run by hand:
#
#   bash bench/commands/growth.sh build/bin/tessarin [ROOT...]
#
# Default roots: /usr /opt. Project files go to a scratch store, removed at
# the end; nothing is written beside the binaries.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: growth.sh TESSARIN [ROOT...]" >&2; exit 2; }
tessarin=$(realpath "$1")
shift
roots=("$@")
[ ${#roots[@]} -gt 0 ] || roots=(/usr /opt)
repeat=${REPEAT:-3}
scratch=$(mktemp -d /tmp/tessarin-growth.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

find "${roots[@]}" -xdev -type f -size +90k -print0 2>/dev/null |
  python3 "$(dirname "$0")/../list_binaries.py" --lines >"$scratch/files"

# The ladder: one file per rung, the nearest in log size, each file once;
# only executables and shared libraries of the machines the program decodes
# (x86, x86-64, ARM64), so that every rung is the same kind of work.
python3 - "$scratch/files" >"$scratch/ladder" <<'EOF'
import math, os, struct, sys

def analysable(path):
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if head[:4] == b"\x7fELF" and len(head) >= 20:
                e = "<" if head[5] == 1 else ">"
                kind, machine = struct.unpack_from(e + "HH", head, 16)
                return kind in (2, 3) and machine in (3, 62, 183)
            if head[:2] == b"MZ" and len(head) >= 64:
                pe, = struct.unpack_from("<I", head, 0x3C)
                f.seek(pe)
                nt = f.read(6)
                return nt[:4] == b"PE\0\0" and struct.unpack_from("<H", nt, 4)[0] in (0x14C, 0x8664, 0xAA64)
    except (OSError, struct.error):
        pass
    return False

sizes = {}
for line in open(sys.argv[1], encoding="utf-8", errors="surrogateescape"):
    path = line.rstrip("\n")
    try:
        if analysable(path):
            sizes[path] = os.stat(path).st_size
    except OSError:
        pass
if not sizes:
    sys.exit(0)
largest = max(sizes.values())
rungs, s = [], 100_000
while s < largest:
    rungs.append(s)
    s = int(s * 10 ** (1 / 3))
rungs.append(largest)
chosen = []
for r in rungs:
    free = [(abs(math.log(v / r)), p) for p, v in sizes.items() if p not in chosen]
    if free:
        chosen.append(min(free)[1])
for p in sorted(set(chosen), key=lambda p: sizes[p]):
    print(p)
EOF

# Seconds and peak RSS in KiB of one command, "- -" when it failed.
measure() {
  python3 -c '
import os, subprocess, sys, time
start = time.monotonic()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, usage = os.wait4(p.pid, 0)
print(f"{time.monotonic() - start:.4f} {usage.ru_maxrss}" if status == 0 else "- -")
' "$@"
}

# The fastest of REPEAT runs and its peak; prepare (a command) before each.
best() {
  local prepare=$1
  shift
  local t=- k=- i
  for ((i = 0; i < repeat; i++)); do
    $prepare
    read -r ti ki < <(measure "$@")
    [ "$ti" = - ] && { echo "- -"; return; }
    if [ "$t" = - ] || python3 -c "import sys; sys.exit(not $ti < $t)"; then t=$ti k=$ki; fi
  done
  echo "$t $k"
}

export TESSARIN_HOME="$scratch/store"
empty_store() { rm -rf "$TESSARIN_HOME"; }
keep_store() { :; }

: >"$scratch/rows"
while IFS= read -r f; do
  read -r t1 k1 < <(best empty_store "$tessarin" "$f" --yes)
  read -r t2 k2 < <(best keep_store "$tessarin" "$f" --yes)
  printf '%s\t%s\t%s\t%s\t%s\n' "$f" "$t1" "$k1" "$t2" "$k2" >>"$scratch/rows"
done <"$scratch/ladder"

python3 - "$scratch/rows" "$(nproc)" <<'EOF'
import math, os, struct, sys

def code_bytes(path):
    """Bytes of the executable sections of an ELF or PE file; 0 when unreadable."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if head[:4] == b"\x7fELF":
                wide, little = head[4] == 2, head[5] == 1
                e = "<" if little else ">"
                if wide:
                    shoff, = struct.unpack_from(e + "Q", head, 0x28)
                    shentsize, shnum = struct.unpack_from(e + "HH", head, 0x3A)
                else:
                    shoff, = struct.unpack_from(e + "I", head, 0x20)
                    shentsize, shnum = struct.unpack_from(e + "HH", head, 0x2E)
                total = 0
                for i in range(shnum):
                    f.seek(shoff + i * shentsize)
                    sh = f.read(shentsize)
                    if wide:
                        typ, flags = struct.unpack_from(e + "IQ", sh, 4)
                        size, = struct.unpack_from(e + "Q", sh, 0x20)
                    else:
                        typ, flags = struct.unpack_from(e + "II", sh, 4)
                        size, = struct.unpack_from(e + "I", sh, 0x14)
                    if flags & 4 and typ != 8:  # SHF_EXECINSTR, not NOBITS
                        total += size
                return total
            if head[:2] == b"MZ":
                pe, = struct.unpack_from("<I", head, 0x3C)
                f.seek(pe)
                nt = f.read(24)
                count, = struct.unpack_from("<H", nt, 6)
                optional, = struct.unpack_from("<H", nt, 20)
                f.seek(pe + 24 + optional)
                total = 0
                for _ in range(count):
                    s = f.read(40)
                    raw, = struct.unpack_from("<I", s, 16)
                    flags, = struct.unpack_from("<I", s, 36)
                    if flags & 0x20000000:  # IMAGE_SCN_MEM_EXECUTE
                        total += raw
                return total
    except (OSError, struct.error):
        pass
    return 0

def slope(xs, ys):
    lx, ly = [math.log(x) for x in xs], [math.log(y) for y in ys]
    mx, my = sum(lx) / len(lx), sum(ly) / len(ly)
    den = sum((x - mx) ** 2 for x in lx)
    return sum((x - mx) * (y - my) for x, y in zip(lx, ly)) / den if den else float("nan")

rows, failed = [], []
for line in open(sys.argv[1], encoding="utf-8", errors="surrogateescape"):
    path, t1, k1, t2, k2 = line.rstrip("\n").split("\t")
    if "-" in (t1, t2):
        failed.append(path)
        continue
    size = os.stat(path).st_size
    rows.append((size, code_bytes(path), path, float(t1), int(k1), float(t2), int(k2)))
rows.sort()
mib = 2 ** 20
print(f"{len(rows)} files, {sys.argv[2]} cores\n")
print("| file | MiB | code MiB | first run | ms per MiB | ms per code MiB | peak MiB | peak / size "
      "| second run | ms per MiB | second / first |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for size, code, path, t1, k1, t2, k2 in rows:
    per_code = f"{t1 * 1000 / (code / mib):.1f}" if code else "-"
    print(f"| {os.path.basename(path)} | {size / mib:.2f} | {code / mib:.2f} | {t1:.3f} s | "
          f"{t1 * 1000 / (size / mib):.1f} | {per_code} | {k1 / 1024:.1f} | {k1 * 1024 / size:.2f} | "
          f"{t2:.3f} s | {t2 * 1000 / (size / mib):.1f} | {t2 / t1:.2f} |")
# Below a few MiB the process's start and fixed costs dominate; the fits
# are over the files where the size can show: time and peak on the file's
# size, and time on its code (what the analysis decodes), over the files
# with 4 MiB of code or more.
big = [r for r in rows if r[0] >= 4 * mib]
if len(big) >= 3:
    sizes = [r[0] for r in big]
    print(f"\nexponents over the {len(big)} files from 4 MiB (1 = linear): "
          f"first run on size {slope(sizes, [r[3] for r in big]):.2f}, "
          f"peak on size {slope(sizes, [r[4] for r in big]):.2f}, "
          f"second run on size {slope(sizes, [r[5] for r in big]):.2f}")
coded = [r for r in rows if r[1] >= 4 * mib]
if len(coded) >= 3:
    codes = [r[1] for r in coded]
    print(f"exponents over the {len(coded)} files with 4 MiB of code or more: "
          f"first run on code {slope(codes, [r[3] for r in coded]):.2f}, "
          f"peak on code {slope(codes, [r[4] for r in coded]):.2f}, "
          f"second run on code {slope(codes, [r[5] for r in coded]):.2f}")
for path in failed:
    print(f"failed: {path}")
EOF
