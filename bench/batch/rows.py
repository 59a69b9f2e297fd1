"""A digest of a corpus file's rows that two batches over the same files
share whatever order their workers finished in: every binary with its paths
and functions (names and comments), by SHA-256, without the analysis time.
Of a binary found under several paths, the source name is left out: it is
the path that a worker reached first. A full-text search for each word given on the command line is digested too.

    python3 bench/batch/rows.py CORPUS [WORD...]
"""
import hashlib
import sqlite3
import sys

db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
digest = hashlib.sha256()
binaries = functions = 0
# One sorted pass over the functions instead of a query per binary: the
# function table has no index on its binary, and a corpus of the machine's
# files holds tens of thousands of binaries.
rows = db.execute(
    "SELECT b.sha256, f.address, f.size, n.text, f.comment FROM function f"
    " JOIN binary b ON b.id = f.binary LEFT JOIN name n ON n.id = f.name ORDER BY b.sha256, f.id")
pending = next(rows, None)
for (bid, sha, fmt, arch, size, status, reason, nfun, ncom, bias, base, source) in db.execute(
        "SELECT id, sha256, format, architecture, size, status, reason, functions, comments,"
        " address_bias, image_base, source_name FROM binary ORDER BY sha256"):
    binaries += 1
    paths = sorted(p for (p,) in db.execute("SELECT path FROM path WHERE binary = ?", (bid,)))
    if len(paths) > 1:
        source = None
    digest.update(repr((sha, fmt, arch, size, status, reason, nfun, ncom, bias, base, source)).encode())
    digest.update(repr(paths).encode())
    while pending is not None and pending[0] == sha:
        functions += 1
        digest.update(repr(pending[1:]).encode())
        pending = next(rows, None)
for word in sys.argv[2:]:
    hits = sorted(db.execute(
        "SELECT b.sha256, f.address FROM function_text t JOIN function f ON f.id = t.rowid"
        " JOIN binary b ON b.id = f.binary WHERE function_text MATCH ?", (word,)))
    digest.update(repr((word, hits)).encode())
print(f"{binaries} binaries, {functions} functions, rows {digest.hexdigest()}")
