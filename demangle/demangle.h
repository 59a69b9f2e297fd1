// Names that read: the C++ and Rust symbols of a binary as their source
// spells them. Itanium C++ (and Rust's legacy scheme, which is Itanium's)
// through libstdc++, MSVC-decorated names and Rust's v0 scheme through
// LLVM's demangler.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessarin::demangle {

// The demangled form; nullopt for a name that is not mangled by one of
// the schemes, or does not parse as one.
std::optional<std::string> demangled(std::string_view name);

// The demangled form, or the name as it is.
std::string readable(std::string_view name);

}  // namespace tessarin::demangle
