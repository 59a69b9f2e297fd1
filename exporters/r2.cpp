#include "exporters/formats.h"

namespace tessarin::exporters::detail {

void write_r2(const database &db, const export_options &, std::ostream &out) {
  out << "# Function comments from Tessarin for " << describe_source(db) << ".\n"
      << "# radare2 or rizin: '. FILE' at the prompt, or -i FILE on the command line.\n"
      << "# The texts are base64 so that nothing in them is read as a command;\n"
      << "# addresses are the binary's own, as loaded at its default base.\n";
  // CCu replaces the comment unless it already holds the text, so running
  // the file twice changes nothing.
  for (const exported_function &f : scripted_functions(db)) {
    out << "CCu base64:" << base64(*f.meta->repeatable_comment) << " @ " << address(f.start) << '\n';
  }
}

}  // namespace tessarin::exporters::detail
