/*
 * Writes a Python script that sets repeatable function comments in IDA. Unlike the Ghidra writer
 * it stores whole addresses and puts the base beside them as IMAGE_BASE, leaving the script to
 * work out the shift when it runs.
 */
#include "exporters/formats.h"

namespace tessarin::exporters::detail {

void write_idapython(const database &db, const export_options &, std::ostream &out) {
  uint64_t base = image_base(db);
  std::vector<script_entry> entries;
  for (const exported_function &f : scripted_functions(db)) {
    // An address with its top bit set turns negative here; the script's mask with BADADDR makes it
    // unsigned again.
    entries.push_back({static_cast<int64_t>(f.start), f.meta});
  }
  out << "# Function comments from Tessarin for " << describe_source(db) << ".\n"
      << "# Run it in IDA (7.x to 9.x, Python 3) with File > Script file: it sets each\n"
      << "# function's repeatable comment, creating the function where there is none.\n"
      << "# Addresses are taken at IMAGE_BASE and moved to the database's own base.\n"
      << "import ida_funcs\n"
      << "import idaapi\n"
      << "import idc\n"
      << "\n"
      << "IMAGE_BASE = " << python_int(static_cast<int64_t>(base)) << "\n";
  write_python_table(out, entries);
  // With IMAGE_BASE 0x400000 and a database at 0x10000000, 0x401000 moves to 0x10001000. get_func
  // also finds a function that merely contains the address, so start_ea is compared to keep the
  // comment off an enclosing one.
  out << R"py(

def apply_comments():
    delta = idaapi.get_imagebase() - IMAGE_BASE
    done = 0
    skipped = 0
    for address, name, text in COMMENTS:
        ea = (address + delta) & idaapi.BADADDR
        func = ida_funcs.get_func(ea)
        if func is None:
            ida_funcs.add_func(ea)
            func = ida_funcs.get_func(ea)
        if func is None or func.start_ea != ea:
            print("Tessarin: no function starts at 0x%X (%s)" % (ea, name.decode("utf-8", "replace")))
            skipped += 1
        elif idc.set_func_cmt(ea, text.decode("utf-8", "replace"), 1):
            done += 1
        else:
            skipped += 1
    print("Tessarin: set %d repeatable function comments, skipped %d" % (done, skipped))


apply_comments()
)py";
}

}  // namespace tessarin::exporters::detail
