/*
 * Writes a Python script that sets repeatable comments in Ghidra, storing each function as an
 * offset from the image base. The script is put out in running order: first the choice of the
 * REPEATABLE constant, then the table, then the function that walks it and the call that starts
 * it.
 */
#include "exporters/formats.h"

namespace tessarin::exporters::detail {

void write_ghidra(const database &db, const export_options &, std::ostream &out) {
  uint64_t base = image_base(db);
  std::vector<script_entry> entries;
  for (const exported_function &f : scripted_functions(db)) {
    // A start of 0x401000 with base 0x400000 is stored as 0x1000. A function below the base wraps
    // in the unsigned subtraction, and the cast turns that into a negative offset.
    entries.push_back({static_cast<int64_t>(f.start - base), f.meta});
  }
  // Jython 2.7 and Python 3 alike: ASCII source, bytes literals decoded at
  // run time, no syntax only one of them has.
  out << "# Function comments from Tessarin for " << describe_source(db) << ".\n"
      << "# Run it from Ghidra's Script Manager (Jython or PyGhidra): it sets each\n"
      << "# one as a repeatable comment at its function's entry. Addresses are\n"
      << "# offsets from the program's image base, so a rebased program works.\n"
      << "# @category Tessarin\n"
      << R"py(try:
    from ghidra.program.model.listing import CommentType
    REPEATABLE = CommentType.REPEATABLE
except ImportError:
    from ghidra.program.model.listing import CodeUnit
    REPEATABLE = CodeUnit.REPEATABLE_COMMENT

)py";
  write_python_table(out, entries);
  out << R"py(

def apply_comments():
    base = currentProgram.getImageBase()
    listing = currentProgram.getListing()
    for offset, name, text in COMMENTS:
        listing.setComment(base.add(offset), REPEATABLE, text.decode("utf-8", "replace"))
    print("Tessarin: set %d repeatable comments" % len(COMMENTS))


apply_comments()
)py";
}

}  // namespace tessarin::exporters::detail
