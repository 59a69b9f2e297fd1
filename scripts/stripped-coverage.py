#!/usr/bin/env python3
"""How many of a binary's symbol-named functions its stripped copy finds.

  stripped-coverage.py [--tessarin PATH] [--keep DIR] [--list N] BINARY...

For each binary: the function symbols (ELF STT_FUNC/STT_GNU_IFUNC in an
executable section, a PE's COFF symbols in code) are the truth; a copy
made by `strip --strip-all` is analysed by `tessarin analyze` and its function
starts are read from the project file. Prints one row per binary: symbol
functions, how many the stripped copy starts, the share, and the stripped
copy's starts that no symbol names, split into those inside a symbol's
function (a piece cut off it) and those outside every one. --list N prints
N of the missed and of the extra starts for a look with objdump.
"""

import argparse
import bisect
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile


def run(args):
    return subprocess.run(args, check=True, capture_output=True, text=True, errors="replace").stdout


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def elf_symbols(path):
    """{address: (size, name)} of the function symbols in executable sections."""
    code = set()
    for line in run(["readelf", "-SW", path]).splitlines():
        m = re.match(r"\s*\[\s*(\d+)\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+\S+\s+(\S*)", line)
        if m and "X" in m.group(3):
            code.add(m.group(1))
    out = {}
    for line in run(["readelf", "-sW", path]).splitlines():
        f = line.split()
        if len(f) < 8 or f[3] not in ("FUNC", "IFUNC") or f[6] not in code:
            continue
        addr = int(f[1], 16)
        size = int(f[2], 0) if not f[2].startswith("0x") else int(f[2], 16)
        if addr and (addr not in out or out[addr][0] < size):
            out[addr] = (size, f[7])
    return out


def pe_symbols(path):
    """COFF symbols in code (nm's T and t), each up to the next: COFF gives no sizes."""
    addrs = {}
    for line in run(["nm", "--defined-only", path]).splitlines():
        f = line.split()
        if len(f) == 3 and f[1] in ("T", "t") and not f[2].startswith("."):
            addrs.setdefault(int(f[0], 16), f[2])
    starts = sorted(addrs)
    return {a: ((starts[i + 1] - a) if i + 1 < len(starts) else 0, addrs[a]) for i, a in enumerate(starts)}


def analysed(tessarin, path, db):
    subprocess.run([tessarin, "analyze", "-q", "--force", "--db", db, path], check=True, capture_output=True)
    c = sqlite3.connect(db)
    bias = int(dict(c.execute("select key, value from meta")).get("address_bias", 0) or 0)
    return {s + bias: (e - s, n) for s, e, n in c.execute("select start_ea, end_ea, name from function")}


def measure(tessarin, binary, work, listed):
    truth = elf_symbols(binary) if is_elf(binary) else pe_symbols(binary)
    stripped = os.path.join(work, os.path.basename(binary) + ".stripped")
    shutil.copy(binary, stripped)
    os.chmod(stripped, 0o644)
    subprocess.run(["strip", "--strip-all", "-o", stripped, binary], check=True, capture_output=True)
    found = analysed(tessarin, stripped, stripped + ".tdb")
    starts = sorted(truth)
    hit = [a for a in starts if a in found]
    missed = [a for a in starts if a not in found]
    inside, outside = [], []
    for a in sorted(found):
        if a in truth or found[a][1].endswith("@plt"):
            continue
        i = bisect.bisect_right(starts, a) - 1
        if i >= 0 and a < starts[i] + truth[starts[i]][0]:
            inside.append(a)
        else:
            outside.append(a)
    share = 100.0 * len(hit) / len(truth) if truth else 0.0
    print(f"{os.path.basename(binary)}\t{len(truth)}\t{len(hit)}\t{share:.2f}%\t{len(inside)}\t{len(outside)}", flush=True)
    if listed:
        for a in missed[:listed]:
            print(f"  missed {a:#x} {truth[a][1]} ({truth[a][0]} bytes)")
        for a in inside[:listed]:
            i = bisect.bisect_right(starts, a) - 1
            print(f"  inside {a:#x} {found[a][1]} in {truth[starts[i]][1]}+{a - starts[i]:#x}")
        for a in outside[:listed]:
            print(f"  outside {a:#x} {found[a][1]} ({found[a][0]} bytes)")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("binaries", nargs="+")
    p.add_argument("--tessarin", default=shutil.which("tessarin") or "tessarin")
    p.add_argument("--keep", help="where the stripped copies and their project files go (default: a temporary folder)")
    p.add_argument("--list", type=int, default=0, metavar="N")
    a = p.parse_args()
    work = a.keep or tempfile.mkdtemp(prefix="stripped-coverage.")
    os.makedirs(work, exist_ok=True)
    print("binary\tsymbol functions\tfound stripped\tshare\tstarts inside a symbol's function\tother starts")
    status = 0
    try:
        for b in a.binaries:
            try:
                measure(a.tessarin, b, work, a.list)
            except (subprocess.CalledProcessError, OSError) as e:
                print(f"{b}: {e}", file=sys.stderr)
                status = 2
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
