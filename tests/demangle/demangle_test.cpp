// Each scheme's names as their source spells them; anything else, and a
// name that only looks mangled, as it is.
#include <gtest/gtest.h>

#include "demangle/demangle.h"

namespace tessarin::demangle {
namespace {

// Both entry points run over one table: demangled() must yield a value, and readable() the same
// text without the optional around it.
TEST(demangle, names_of_each_scheme_read_as_their_source_spells_them) {
  // A legacy Rust name has the Itanium form, so its last part, 17h1234567890abcdef (17 characters:
  // h and 16 hex digits), would read as one more scope if it were not dropped.
  struct {
    const char *scheme, *mangled, *readable;
  } cases[] = {
      {"Itanium", "_ZN4llvm20nonMicrosoftDemangleEPKcRNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
       "llvm::nonMicrosoftDemangle(char const*, std::__cxx11::basic_string<char, std::char_traits<char>, "
       "std::allocator<char> >&)"},
      {"Itanium, Mach-O underscore", "__ZN3foo3barEv", "foo::bar()"},
      {"Itanium clone", "_ZN3foo3barEv.cold", "foo::bar() [clone .cold]"},
      {"Itanium, ELF version kept", "_ZNSt8ios_base4InitC1Ev@@GLIBCXX_3.4", "std::ios_base::Init::Init()@@GLIBCXX_3.4"},
      {"MSVC function", "?foo@@YAHH@Z", "int __cdecl foo(int)"},
      {"MSVC constructor", "??0Widget@ui@@QEAA@XZ", "public: __cdecl ui::Widget::Widget(void)"},
      {"Rust v0", "_RNvCs15kBYyAo9fc_7mycrate7example", "mycrate::example"},
      {"Rust legacy, hash left out", "_ZN3std2io5stdio6_print17h1234567890abcdefE", "std::io::stdio::_print"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.scheme);
    EXPECT_EQ(demangled(c.mangled), std::optional<std::string>(c.readable));
    EXPECT_EQ(readable(c.mangled), c.readable);
  }
}

TEST(demangle, other_names_stay_as_they_are) {
  // Bare or cut-off prefixes, and versioned names with nothing to decode before the @: for
  // "_Zfoo@@V1" the version must survive too.
  for (const char *name : {"main", "sub_1234", "_start", "_Zfoo", "_Z", "?", "??", "_R", "_RNv", "memcpy@GLIBC_2.14",
                           "_Zfoo@@V1", "?foo@", ""}) {
    SCOPED_TRACE(name);
    // No value, rather than an empty or copied string, tells the caller that nothing was decoded;
    // this holds for "" as well.
    EXPECT_EQ(demangled(name), std::nullopt);
    EXPECT_EQ(readable(name), name);
  }
}

}  // namespace
}  // namespace tessarin::demangle
