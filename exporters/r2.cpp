#include "exporters/formats.h"

namespace tessarin::exporters::detail {

void write_r2(const database &db, const export_options &, std::ostream &out) {
  out << "# Function comments from Tessarin for " << describe_source(db) << ".\n"
      << "# radare2 or rizin: '. FILE' at the prompt, or -i FILE on the command line.\n"
      << "# The texts are base64 so that nothing in them is read as a command;\n"
      << "# addresses are the binary's own, as loaded at its default base.\n";
  // The processor the comments were made for, as radare2 names it (ARM64
  // is arm at 64 bits, Thumb arm at 16), so that the addresses are read as
  // the same code.
  static const struct {
    const char *machine, *arch, *bits;
  } processors[] = {{"x86", "x86", "32"},   {"x86-64", "x86", "64"}, {"arm64", "arm", "64"},
                    {"arm", "arm", "32"},   {"thumb", "arm", "16"}};
  if (auto m = db.properties.find("machine"); m != db.properties.end())
    for (const auto &p : processors)
      if (m->second == p.machine) out << "e asm.arch=" << p.arch << "\ne asm.bits=" << p.bits << '\n';
  // CC+ appends to what is there (radare2's own comment, a demangled name,
  // the user's notes) rather than replacing it; running the file twice
  // appends the text twice.
  for (const exported_function &f : scripted_functions(db)) {
    out << "CC+ base64:" << base64(*f.meta->repeatable_comment) << " @ " << address(f.start) << '\n';
  }
}

}  // namespace tessarin::exporters::detail
