"""Every ELF or PE file among the NUL-separated paths on standard input, once
(hard and symbolic links to one file count once), by the program's own rule:
its magic bytes. Writes them NUL-separated, or one a line with --lines."""
import os
import sys

end = b"\n" if "--lines" in sys.argv[1:] else b"\0"
seen = set()
for p in sys.stdin.buffer.read().split(b"\0"):
    if not p:
        continue
    try:
        st = os.stat(p)
        if (st.st_dev, st.st_ino) in seen:
            continue
        with open(p, "rb") as f:
            head = f.read(4)
    except OSError:
        continue
    if head == b"\x7fELF" or head[:2] == b"MZ":
        seen.add((st.st_dev, st.st_ino))
        sys.stdout.buffer.write(p + end)
