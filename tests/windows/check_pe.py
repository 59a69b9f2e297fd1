#!/usr/bin/env python3
"""Checks the Windows plug-in and stand-in kernel as a host's loader sees them:
the headers, export and import tables as the cross toolchain's objdump reads
them, and the descriptor record the export points at.

usage: check_pe.py OBJDUMP PLUGIN.plw IDA.WLL
"""
import re
import struct
import subprocess
import sys

HOST_OPERATIONS = {
    "autoIsOk", "get_func_qty", "getn_func", "next_head", "get_item_end",
    "get_flags_ex", "get_ascii_contents", "xrefblk_t_first_from",
    "areacb_t_get_area_cmt", "areacb_t_set_area_cmt", "qstrncpy", "qfree",
}
HOST_VARIABLES = {"callui", "funcs"}

# What the plug-in may take from msvcrt, and who asks for it. Anything else
# showing up means a new dependency on the system's C runtime.
MSVCRT_ALLOWED = {
    # the plug-in's own calls into the C library
    "malloc", "free", "memcpy", "memmove", "memset", "strlen", "strncmp",
    # the DLL start-up code and its exit table
    "_initterm", "_amsg_exit", "_lock", "_unlock", "calloc", "realloc",
    # the start-up code's report of a failed relocation
    "abort", "fwrite", "vfprintf", "_iob",
    # the toolchain's C99 formatter, linked in statically in place of
    # msvcrt's, and its locale lookups
    "fputc", "localeconv", "_errno", "strerror", "wcslen", "__mb_cur_max",
    "setlocale", "strchr", "atoi",
}

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def objdump(tool, *args):
    return subprocess.run([tool, *args], check=True, capture_output=True, text=True).stdout


def sections(tool, path):
    """name -> (vma, size, file offset, is code)"""
    out = {}
    lines = objdump(tool, "-h", path).splitlines()
    for i, line in enumerate(lines):
        m = re.match(r"\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", line)
        if m:
            flags = lines[i + 1] if i + 1 < len(lines) else ""
            out[m.group(1)] = (int(m.group(3), 16), int(m.group(2), 16), int(m.group(4), 16),
                               "CODE" in flags)
    return out


def exports(dump):
    """(dll name, ordinal base, [(ordinal, rva)], [name]) from objdump -p."""
    name = re.search(r"^Name\s+[0-9a-f]+\s+(\S+)", dump, re.M)
    base = re.search(r"^Ordinal Base\s+(\d+)", dump, re.M)
    eat = [(int(b), int(rva, 16)) for b, rva in
           re.findall(r"\[\s*\d+\]\s+\+base\[\s*(\d+)\]\s+([0-9a-f]+)\s+Export RVA", dump)]
    table = dump.split("[Ordinal/Name Pointer] Table", 1)
    names = re.findall(r"^\s+\[\s*\d+\]\s+(\S+)\s*$", table[1].split("\n\n", 1)[0], re.M) \
        if len(table) > 1 else []
    return (name.group(1) if name else None, int(base.group(1)) if base else None, eat, names)


def imports(dump):
    """{dll name: [member names]} from objdump -p."""
    out = {}
    current = None
    for line in dump.splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            current = out.setdefault(m.group(1), [])
            continue
        m = re.match(r"\s+[0-9a-f]+\s+\d+\s+(\S+)\s*$", line)
        if m and current is not None:
            current.append(m.group(1))
        elif not line.strip():
            pass
        elif not line.startswith("\t"):
            current = None
    return out


def in_section(secs, rva, base):
    for name, (vma, size, off, code) in secs.items():
        if vma - base <= rva < vma - base + size:
            return name, off + rva - (vma - base), code
    return None, None, None


def image_base(dump):
    return int(re.search(r"^ImageBase\s+([0-9a-f]+)", dump, re.M).group(1), 16)


def check_headers(tool, path, dump):
    check(re.search(r"file format pei-i386", dump) is not None, f"{path}: not a PE32 i386 image")
    check("architecture: i386" in objdump(tool, "-f", path), f"{path}: machine is not i386")
    chars = dump.split("Time/Date", 1)[0]
    check(re.search(r"^\s+DLL\s*$", chars, re.M) is not None, f"{path}: not marked as a DLL")
    check(re.search(r"^Magic\s+010b", dump, re.M) is not None, f"{path}: optional header is not PE32")
    with open(path, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    check(data[pe:pe + 4] == b"PE\0\0" and struct.unpack_from("<H", data, pe + 4)[0] == 0x14C,
          f"{path}: COFF machine is not 0x14c")
    return data


def check_plugin(tool, path):
    dump = objdump(tool, "-p", path)
    data = check_headers(tool, path, dump)
    base = image_base(dump)
    secs = sections(tool, path)

    dll, ordinal_base, eat, names = exports(dump)
    check(dll == "IDA_Tessarin_PlugIn.plw", f"export directory names the library {dll!r}")
    check(ordinal_base == 1 and len(eat) == 1 and eat[0][0] == 1,
          f"exports by ordinal: base {ordinal_base}, entries {eat}")
    check(names == ["PLUGIN"], f"exported names: {names}")
    if len(eat) == 1:
        section, offset, code = in_section(secs, eat[0][1], base)
        if check(section is not None and not code, f"PLUGIN lies in {section}, not in data"):
            check_descriptor(data, secs, base, offset)

    imp = imports(dump)
    by_lower = {k.lower(): v for k, v in imp.items()}
    check(set(by_lower) == {"ida.wll", "user32.dll", "kernel32.dll", "msvcrt.dll"},
          f"imported libraries: {sorted(imp)}")
    ida = by_lower.get("ida.wll", [])
    check(set(ida) == HOST_OPERATIONS | HOST_VARIABLES and len(ida) == len(set(ida)),
          f"imports from IDA.WLL: {sorted(ida)}")
    check(by_lower.get("user32.dll") == ["GetAsyncKeyState"],
          f"imports from USER32: {by_lower.get('user32.dll')}")
    kernel32 = set(by_lower.get("kernel32.dll", []))
    check({"QueryPerformanceCounter", "QueryPerformanceFrequency"} <= kernel32,
          f"KERNEL32 imports lack the counter: {sorted(kernel32)}")
    extra = set(by_lower.get("msvcrt.dll", [])) - MSVCRT_ALLOWED
    check(not extra, f"new imports from msvcrt: {sorted(extra)}")


def check_descriptor(data, secs, base, offset):
    fields = struct.unpack_from("<iiIIIIIII", data, offset)
    version, options, init, term, run, comment, help_text, menu, hotkey = fields
    check(version == 76, f"interface version {version}")
    check(options == 8, f"option flags {options}")
    for what, va in (("init", init), ("term", term), ("run", run)):
        section, _, code = in_section(secs, va - base, base)
        check(code, f"{what} points to {va:#x} ({section}), not into code")

    def text_at(va):
        _, off, _ = in_section(secs, va - base, base)
        if off is None:
            return None
        return data[off:data.index(b"\0", off)].decode("latin-1")

    texts = [text_at(va) for va in (comment, help_text, menu, hotkey)]
    check(texts == ["Tessarin: .", "Tessarin: .", "Tessarin", "Alt-6"], f"descriptor texts {texts}")
    check(comment != help_text, "comment and help share one array")


def check_kernel(tool, path):
    dump = objdump(tool, "-p", path)
    check_headers(tool, path, dump)
    base = image_base(dump)
    secs = sections(tool, path)
    dll, _, eat, names = exports(dump)
    check(dll == "IDA.WLL", f"kernel's export directory names it {dll!r}")
    check(not [n for n in names if "@" in n], "kernel exports decorated names")
    # Each name comes with its index into the address table.
    rva_of = dict(re.findall(r"^\s+\[\s*(\d+)\]\s+\+base\[\s*\d+\]\s+([0-9a-f]+)", dump, re.M))
    ords = re.findall(r"^\s+\[\s*(\d+)\]\s+(\S+)\s*$",
                      dump.split("[Ordinal/Name Pointer] Table", 1)[1].split("\n\n", 1)[0], re.M)
    wanted = HOST_OPERATIONS | HOST_VARIABLES
    found = {n for _, n in ords} & wanted
    check(found == wanted, f"kernel lacks exports: {sorted(wanted - found)}")
    for ordinal, name in ords:
        if name not in wanted:
            continue
        rva = rva_of.get(ordinal)
        if rva is None:
            continue
        _, _, code = in_section(secs, int(rva, 16), base)
        check(code == (name in HOST_OPERATIONS),
              f"kernel export {name} is {'code' if code else 'data'}")


def main():
    tool, plugin, kernel = sys.argv[1:4]
    check_plugin(tool, plugin)
    check_kernel(tool, kernel)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
