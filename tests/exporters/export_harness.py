"""Runs an exported script under stand-ins for its tool's Python modules and
prints, as JSON, what the script asked the tool to do; or reads a CSV export
back with the csv module.

    export_harness.py idapython SCRIPT IMAGE_BASE
    export_harness.py ghidra SCRIPT IMAGE_BASE [comment-type]
    export_harness.py csv FILE
"""
import contextlib
import csv
import io
import json
import runpy
import sys
import types


def module(name, **attributes):
    m = types.ModuleType(name)
    m.__dict__.update(attributes)
    sys.modules[name] = m
    return m


def run(script, init_globals=None):
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        runpy.run_path(script, init_globals=init_globals, run_name="__main__")
    return printed.getvalue()


def idapython(script, image_base):
    calls = []
    functions = set()

    class func_t(object):
        def __init__(self, ea):
            self.start_ea = ea

    def get_func(ea):
        return func_t(ea) if ea in functions else None

    def add_func(ea, *rest):
        calls.append(["add_func", ea])
        functions.add(ea)
        return True

    def set_func_cmt(ea, cmt, rpt):
        if not isinstance(cmt, str):
            raise TypeError("set_func_cmt wants str, got %r" % type(cmt))
        calls.append(["set_func_cmt", ea, cmt, rpt])
        return True

    module("ida_funcs", get_func=get_func, add_func=add_func)
    module("idaapi", BADADDR=0xFFFFFFFFFFFFFFFF, get_imagebase=lambda: image_base)
    module("idc", set_func_cmt=set_func_cmt)
    printed = run(script)
    return {"calls": calls, "printed": printed}


def ghidra(script, image_base, with_comment_type):
    calls = []

    class Address(object):
        def __init__(self, offset):
            self.offset = offset

        def add(self, displacement):
            return Address(self.offset + displacement)

    class Listing(object):
        def setComment(self, address, kind, text):
            if not isinstance(text, str):
                raise TypeError("setComment wants a string, got %r" % type(text))
            calls.append(["setComment", address.offset, str(kind), text])

    class Program(object):
        def getImageBase(self):
            return Address(image_base)

        def getListing(self):
            return Listing()

    class CodeUnit(object):
        REPEATABLE_COMMENT = 4

    listing = {"CodeUnit": CodeUnit}
    if with_comment_type:
        class CommentType(object):
            REPEATABLE = "REPEATABLE"
        listing["CommentType"] = CommentType
    for name in ("ghidra", "ghidra.program", "ghidra.program.model"):
        module(name)
    module("ghidra.program.model.listing", **listing)
    printed = run(script, {"currentProgram": Program()})
    return {"calls": calls, "printed": printed}


def read_csv(path):
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        rows = list(csv.reader(f, strict=True))
    # As hex of the bytes, so text that is not UTF-8 compares exactly.
    return [[field.encode("utf-8", "surrogateescape").hex() for field in row] for row in rows]


def main(argv):
    mode = argv[1]
    if mode == "idapython":
        result = idapython(argv[2], int(argv[3], 0))
    elif mode == "ghidra":
        result = ghidra(argv[2], int(argv[3], 0), len(argv) > 4 and argv[4] == "comment-type")
    elif mode == "csv":
        result = read_csv(argv[2])
    else:
        raise SystemExit("unknown mode " + mode)
    sys.stdout.write(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv)
