"""How many of the functions whose code has a relocation into a string
section get a comment, for relocatable files: kernel modules, object files,
static archives of ELF or COFF members. The truth comes from the files'
own symbol tables and relocations, read here without tessarin; tessarin's
side from the database it leaves (`tessarin dump`). Every miss is put in
one class, the first of these that holds:

  no-function     no function of tessarin starts at the symbol
  under-8-bytes   the function is shorter than 8 bytes: never commented
  short           every string it reaches is under 4 characters once
                  cleaned (non-printable bytes made blanks, blanks trimmed)
  not-decoded     no instruction of tessarin holds the relocated field
  no-reference    the instruction has no data reference to the string
  not-first       it has one, but another data reference comes first
  not-a-string    the string's address is no string item of tessarin
  other           none of these (a fault of the measure or the plug-in)

    python3 bench/objects/string_coverage.py [--tessarin PATH] [--misses] [--any-text] FILE...

--any-text also counts relocations into sections of data not marked as
strings that reach a text of 4 or more characters (__func__ in .rodata).

Prints one line per file (needed, commented, misses by class), then the
totals, raw and with the `short` class left out of both counts.
"""
import argparse
import bisect
import collections
import json
import os
import struct
import subprocess
import sys
import tempfile

SHF_ALLOC, SHF_EXEC, SHF_STRINGS, SHF_TLS = 0x2, 0x4, 0x20, 0x400
SHT_SYMTAB, SHT_RELA, SHT_NOBITS, SHT_REL = 2, 4, 8, 9
# Relocations whose field is PC-relative: the string is at S + A + (end of instruction - field).
PC_RELATIVE = {62: {2, 4, 9, 41, 42}, 3: {2, 4}}


def cstring(data, at, limit=None):
    end = data.find(b"\0", at)
    if end < 0:
        end = len(data)
    return data[at:end if limit is None else min(end, at + limit)]


# --any-text: a relocation into any section of data counts too when it
# reaches 4 or more printable characters ended by a zero (__func__ in .rodata).
ANY_TEXT = False


def text_at(section, at, pc):
    at += 4 if pc else 0
    if not 0 <= at < len(section.data) or (at > 0 and section.data[at - 1] != 0 and not section.strings):
        return False
    raw = cstring(section.data, at)
    return at + len(raw) < len(section.data) and len(raw) >= 4 and all(0x20 <= c < 0x7F or c in (9, 10) for c in raw)


def cleaned(raw):
    """The text the plug-in keeps of a string's first 63 bytes."""
    text = "".join(chr(c) if 0x20 <= c < 0x7F else " " for c in raw[:63])
    return text.strip(" ")


class Section:
    def __init__(self, name, local, size, data, executable, strings):
        self.name, self.local, self.size, self.data = name, local, size, data
        self.executable, self.strings = executable, strings
        self.host = None


class Member:
    """One relocatable object: its mapped sections (with the addresses the
    reader lays them out at, before an archive moves them), its functions
    and the string relocations of its code."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.sections = {}   # index -> Section
        self.functions = []  # (name, section index, offset, size)
        self.relocs = []     # (code section, field offset, string section, offset of the string, pc_relative, addend)


def elf_member(data, prefix):
    if data[:4] != b"\x7fELF" or struct.unpack_from("<H", data, 16)[0] != 1:
        return None
    is64 = data[4] == 2
    machine = struct.unpack_from("<H", data, 18)[0]
    if machine not in (3, 62):
        return None
    if is64:
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    else:
        shoff, = struct.unpack_from("<I", data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
    headers = []
    for i in range(shnum):
        at = shoff + i * shentsize
        if is64:
            name, typ, flags, _, off, size, link, info, align, entsize = struct.unpack_from("<IIQQQQIIQQ", data, at)
        else:
            name, typ, flags, _, off, size, link, info, align, entsize = struct.unpack_from("<IIIIIIIIII", data, at)
        headers.append((name, typ, flags, off, size, link, info, align))
    names_at = headers[shstrndx][3]

    def sname(i):
        return cstring(data, names_at + headers[i][0]).decode("latin-1")

    m = Member(prefix)
    layout = 0x1000
    for i, (name, typ, flags, off, size, link, info, align) in enumerate(headers):
        if not flags & SHF_ALLOC or size == 0 or (typ == SHT_NOBITS and flags & SHF_TLS):
            continue
        if typ in (SHT_REL, SHT_RELA):
            pass
        align = align if 1 < align < 0x10000 else 1
        layout = (layout + align - 1) // align * align
        body = b"" if typ == SHT_NOBITS else data[off:off + size]
        m.sections[i] = Section(sname(i), layout, size, body, bool(flags & SHF_EXEC), bool(flags & SHF_STRINGS))
        layout += size
    symtabs = {}
    for i, h in enumerate(headers):
        if h[1] != SHT_SYMTAB:
            continue
        strtab = headers[h[5]][3]
        size = 24 if is64 else 16
        syms = []
        for k in range(h[4] // size):
            at = h[3] + k * size
            if is64:
                nm, st_info, _, shndx, value, ssize = struct.unpack_from("<IBBHQQ", data, at)
            else:
                nm, value, ssize, st_info, _, shndx = struct.unpack_from("<IIIBBH", data, at)
            syms.append((cstring(data, strtab + nm).decode("latin-1"), st_info & 0xF, shndx, value, ssize))
        symtabs[i] = syms
        for name, typ, shndx, value, ssize in syms:
            if typ in (2, 10) and shndx in m.sections and m.sections[shndx].executable:
                m.functions.append((name, shndx, value, ssize))
    for i, (name, typ, flags, off, size, link, info, align) in enumerate(headers):
        if typ not in (SHT_REL, SHT_RELA) or info not in m.sections or not m.sections[info].executable:
            continue
        syms = symtabs.get(link, [])
        entry = (24 if typ == SHT_RELA else 16) if is64 else (12 if typ == SHT_RELA else 8)
        for k in range(size // entry):
            at = off + k * entry
            if is64:
                r_off, r_info = struct.unpack_from("<QQ", data, at)
                sym, rtype = r_info >> 32, r_info & 0xFFFFFFFF
                addend = struct.unpack_from("<q", data, at + 16)[0] if typ == SHT_RELA else None
            else:
                r_off, r_info = struct.unpack_from("<II", data, at)
                sym, rtype = r_info >> 8, r_info & 0xFF
                addend = struct.unpack_from("<i", data, at + 8)[0] if typ == SHT_RELA else None
            if sym >= len(syms):
                continue
            _, _, shndx, value, _ = syms[sym]
            target = m.sections.get(shndx)
            if target is None or target.executable:
                continue
            if addend is None:
                addend = struct.unpack_from("<i", m.sections[info].data, r_off)[0]
            if not target.strings and not (ANY_TEXT and text_at(target, value + addend, rtype in PC_RELATIVE[machine])):
                continue
            m.relocs.append((info, r_off, shndx, value + addend, rtype in PC_RELATIVE[machine], addend))
    return m


def coff_member(data, prefix):
    if len(data) < 20:
        return None
    machine, nsec, _, symat, nsym, opt, _ = struct.unpack_from("<HHIIIHH", data, 0)
    if machine not in (0x14C, 0x8664) or opt != 0 or nsec == 0:
        return None
    strings_at = symat + nsym * 18

    def name_of(raw):
        if raw[:4] == b"\0\0\0\0":
            return cstring(data, strings_at + struct.unpack_from("<I", raw, 4)[0]).decode("latin-1")
        return raw.split(b"\0")[0].decode("latin-1")

    m = Member(prefix)
    layout = 0x1000
    relocs_of = {}
    for i in range(nsec):
        h = data[20 + i * 40:60 + i * 40]
        name = h[:8].split(b"\0")[0].decode("latin-1")
        if name.startswith("/") and len(name) > 1:
            name = cstring(data, strings_at + int(name[1:])).decode("latin-1")
        size, raw, relat = struct.unpack_from("<III", h, 16)
        nrel, = struct.unpack_from("<H", h, 32)
        ch, = struct.unpack_from("<I", h, 36)
        if ch & (0x200 | 0x800 | 0x02000000) or size == 0:
            continue
        code = (ch >> 20) & 0xF
        align = 1 << (code - 1) if code else 16
        layout = (layout + align - 1) // align * align
        body = b"" if ch & 0x80 else data[raw:raw + size]
        # COFF has no string flag: MSVC's string literals live in .rdata, gcc's in .rdata (or .rdata$...).
        strings = not ch & (0x20000000 | 0x20) and name.startswith(".rdata") and not ch & 0x80000000
        m.sections[i + 1] = Section(name, layout, size, body, bool(ch & (0x20000000 | 0x20)), strings)
        layout += size
        relocs_of[i + 1] = (relat, nrel)
    syms = []
    k = 0
    while k < nsym:
        e = data[symat + k * 18:symat + k * 18 + 18]
        value, section, typ, storage, aux = struct.unpack_from("<IhHBB", e, 8)
        syms.append((name_of(e[:8]), value, section, typ, storage))
        if section in m.sections and m.sections[section].executable and aux == 0 and storage in (2, 3) and (
                (typ & 0xF0) == 0x20 or storage == 2):
            m.functions.append((syms[-1][0], section, value, 0))
        syms.extend([None] * aux)
        k += 1 + aux
    for sec, (relat, nrel) in relocs_of.items():
        if not m.sections[sec].executable:
            continue
        for r in range(nrel):
            offset, index, rtype = struct.unpack_from("<IIH", data, relat + r * 10)
            if index >= len(syms) or syms[index] is None:
                continue
            _, value, section, _, _ = syms[index]
            target = m.sections.get(section)
            if target is None or target.executable:
                continue
            addend = struct.unpack_from("<i", m.sections[sec].data, offset)[0]
            pc = (machine == 0x8664 and 4 <= rtype <= 9) or (machine == 0x14C and rtype == 0x14)
            if not target.strings and not (ANY_TEXT and text_at(target, value + addend, pc)):
                continue
            m.relocs.append((sec, offset, section, value + addend, pc, addend))
    return m


def members_of(data):
    """(name, bytes) of each member of an ar archive, as tessarin names them."""
    out, long_names, at = [], b"", 8
    while at + 60 <= len(data):
        h = data[at:at + 60]
        size = int(h[48:58].decode().strip() or 0)
        body = data[at + 60:at + 60 + size]
        name = h[:16].decode("latin-1").rstrip(" ")
        at += 60 + size + (size & 1)
        if name in ("/", "/SYM64/", "__.SYMDEF", "__.SYMDEF SORTED"):
            continue
        if name == "//":
            long_names = body
            continue
        if name.startswith("#1/"):
            n = int(name[3:])
            name, body = cstring(body, 0, n).decode("latin-1"), body[n:]
            if name.startswith("__.SYMDEF"):
                continue
        elif len(name) > 1 and name[0] == "/":
            name = cstring(long_names, int(name[1:])).decode("latin-1").split("\n")[0]
        if name.endswith("/"):
            name = name[:-1]
        out.append((name or "member", body))
    return out


def objects_of(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] == b"!<arch>\n":
        parts = [(name + ":", body) for name, body in members_of(data)]
    else:
        parts = [("", data)]
    out = []
    for prefix, body in parts:
        m = elf_member(body, prefix) or coff_member(body, prefix)
        if m and m.sections:
            out.append(m)
    return out


def place(members, segments):
    """Gives each section its host address from the database's segments, in
    order: an archive moves each member by a page-aligned shift."""
    by_name = collections.defaultdict(list)
    for s in segments:
        by_name[s["name"]].append(s["start"])
    low = 0
    for m in members:
        secs = sorted(m.sections.values(), key=lambda s: s.local)
        shift = None
        for s in secs:
            starts = [a for a in by_name.get(m.prefix + s.name, []) if a >= low]
            if starts:
                shift = starts[0] - s.local
                break
        if shift is None:
            continue
        for s in secs:
            s.host = s.local + shift
        low = max(s.host + s.size for s in secs)


def analyse(tessarin, path, work):
    db = os.path.join(work, "db.tdb")
    if os.path.exists(db):
        os.remove(db)
    r = subprocess.run([tessarin, "show", "--yes", "-q", "--db", db, path], capture_output=True, text=True)
    if r.returncode != 0:
        return None, r.stderr.strip()
    r = subprocess.run([tessarin, "dump", "--db", db, path], capture_output=True, text=True)
    return json.loads(r.stdout), ""


def measure(tessarin, path, work, misses_out):
    members = objects_of(path)
    db, error = analyse(tessarin, path, work)
    if db is None:
        return None, error
    place(members, db["segments"])
    functions = {f["start"]: f for f in db["functions"]}
    function_list = sorted(db["functions"], key=lambda f: f["start"])
    function_starts = [f["start"] for f in function_list]
    unnamed = set()
    items = sorted((i["ea"], i["size"], i["kind"]) for i in db["items"])
    item_at = {ea: (size, kind) for ea, size, kind in items}
    starts = [ea for ea, _, _ in items]
    xrefs = collections.defaultdict(list)
    for x in db["xrefs"]:
        if x["type"] == "data":
            xrefs[x["from"]].append(x["to"])

    def item_holding(host):
        k = bisect.bisect_right(starts, host) - 1
        if k >= 0 and items[k][0] <= host < items[k][0] + items[k][1]:
            return items[k]
        return None

    counts = collections.Counter()
    for m in members:
        # Each function's range, from its symbol, else up to the next symbol.
        by_section = collections.defaultdict(list)
        for name, sec, off, size in m.functions:
            by_section[sec].append((off, size, name))
        ranges = {}
        for sec, fs in by_section.items():
            fs = sorted(set(fs))
            for k, (off, size, name) in enumerate(fs):
                end = off + size if size else (fs[k + 1][0] if k + 1 < len(fs) and fs[k + 1][0] > off else m.sections[sec].size)
                ranges.setdefault((sec, off), [end, name])
                ranges[(sec, off)][0] = max(ranges[(sec, off)][0], end)
        needed = collections.defaultdict(list)
        for sec, field, ssec, soff, pc, addend in m.relocs:
            owner = None
            for (fsec, off), (end, name) in ranges.items():
                if fsec == sec and off <= field < end and (owner is None or off > owner[1]):
                    owner = (fsec, off, name)
            if owner is None:
                # Code no symbol covers (static functions whose symbols were
                # discarded): judged by tessarin's own function there.
                if m.sections[sec].host is not None:
                    k = bisect.bisect_right(function_starts, m.sections[sec].host + field) - 1
                    if k >= 0 and function_starts[k] <= m.sections[sec].host + field < function_list[k]["end"]:
                        unnamed.add(function_starts[k])
                        continue
                counts["unnamed-code-no-function"] += 1
                continue
            needed[owner].append((sec, field, ssec, soff, pc, addend))
        for (sec, off, name), relocs in sorted(needed.items()):
            section = m.sections[sec]
            if section.host is None:
                counts["section-not-laid-out"] += 1
                continue
            counts["needed"] += 1
            start = section.host + off
            f = functions.get(start)
            if f is not None and f.get("repeatable_comment"):
                counts["commented"] += 1
                continue
            texts, why = [], None
            for rsec, field, ssec, soff, pc, addend in relocs:
                host_field = m.sections[rsec].host + field
                item = item_holding(host_field)
                target_sec = m.sections[ssec]
                target_off = soff + ((item[0] + item[1] - host_field) if (pc and item) else (4 if pc else 0))
                raw = cstring(target_sec.data, target_off) if 0 <= target_off < len(target_sec.data) else b""
                text = cleaned(raw)
                host_target = target_sec.host + target_off if target_sec.host is not None else None
                texts.append((text, item, host_target, raw))
            long_ones = [t for t in texts if len(t[0]) >= 4]
            if f is None:
                why = "no-function"
            elif f["end"] - f["start"] < 8:
                why = "under-8-bytes"
            elif not long_ones:
                why = "short"
            else:
                # Each long string's first failing stage; the function's class is
                # the one nearest to reading (the later stage).
                stages = ["not-decoded", "no-reference", "not-first", "not-a-string", "other"]
                def stage(item, host_target):
                    if item is None or item[2] != "code":
                        return 0
                    refs = xrefs.get(item[0], [])
                    if host_target not in refs:
                        return 1
                    if refs[0] != host_target:
                        return 2
                    if item_at.get(host_target, (0, ""))[1] != "string":
                        return 3
                    return 4
                why = stages[max(stage(item, host) for _, item, host, _ in long_ones)]
            counts[why] += 1
            if misses_out is not None:
                misses_out.append((os.path.basename(path), m.prefix + name, why, [t[0][:40] for t in texts][:4]))
    counts["unnamed"] = len(unnamed)
    counts["unnamed-commented"] = sum(1 for a in unnamed if functions[a].get("repeatable_comment"))
    return counts, ""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tessarin", default=os.environ.get("TESSARIN", "build/bin/tessarin"))
    ap.add_argument("--misses", action="store_true", help="list every function missed, with its class")
    ap.add_argument("--any-text", action="store_true",
                    help="count relocations into any section of data that reach a string of 4 or more characters")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    global ANY_TEXT
    ANY_TEXT = args.any_text
    total = collections.Counter()
    misses = [] if args.misses else None
    refused = 0
    with tempfile.TemporaryDirectory() as work:
        for path in args.files:
            counts, error = measure(args.tessarin, path, work, misses)
            if counts is None:
                refused += 1
                print(f"{path}\trefused\t{error}")
                continue
            total.update(counts)
            miss = {k: v for k, v in counts.items() if k not in ("needed", "commented", "unnamed", "unnamed-commented")}
            print(f"{path}\t{counts['needed']}\t{counts['commented']}\t{dict(sorted(miss.items()))}")
    if misses:
        for row in misses:
            print("miss", *row, sep="\t")
    n, c, s = total["needed"], total["commented"], total["short"]
    print(f"files {len(args.files)} refused {refused}")
    print(f"raw: {c}/{n} = {100 * c / max(n, 1):.1f}%")
    print(f"without short: {c}/{n - s} = {100 * c / max(n - s, 1):.1f}%")
    print("classes:", dict(sorted((k, v) for k, v in total.items()
                                  if k not in ("needed", "commented", "unnamed", "unnamed-commented"))))
    print(f"code no symbol covers: {total['unnamed-commented']}/{total['unnamed']} of tessarin's functions there "
          f"commented ({total['unnamed-code-no-function']} relocations in no function)")


if __name__ == "__main__":
    main()
