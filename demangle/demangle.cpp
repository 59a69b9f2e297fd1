#include "demangle/demangle.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>

#include <llvm/Demangle/Demangle.h>

namespace tessarin::demangle {
namespace {

struct free_deleter {
  void operator()(char *p) const { std::free(p); }
};
using owned_text = std::unique_ptr<char, free_deleter>;

std::optional<std::string> taken(char *text) {
  owned_text owned(text);
  if (!owned || !*owned) return std::nullopt;
  return std::string(owned.get());
}

bool is_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Rust's legacy names are Itanium's with a last component h + 16 hex digits,
// the crate's hash, which Rust's own tools leave out.
std::string without_rust_hash(std::string_view mangled, std::string text) {
  constexpr std::string_view marker = "17h";
  if (mangled.size() < 22 || mangled.back() != 'E') return text;
  std::string_view tail = mangled.substr(mangled.size() - 20, 19);
  if (tail.substr(0, 3) != marker || !is_hex(tail.substr(3))) return text;
  const size_t cut = text.size() >= 19 ? text.size() - 19 : std::string::npos;
  if (cut != std::string::npos && text.compare(cut, 3, "::h") == 0) text.resize(cut);
  return text;
}

}  // namespace

std::optional<std::string> demangled(std::string_view name) {
  if (name.empty() || name.size() > 65536) return std::nullopt;
  // An ELF symbol's version (foo@GLIBCXX_3.4, foo@@VERS) follows the name:
  // the name is demangled and the version kept.
  if (const size_t at = name.find('@'); at != std::string_view::npos && at > 0 && name.front() == '_') {
    auto base = demangled(name.substr(0, at));
    if (!base) return std::nullopt;
    return *base + std::string(name.substr(at));
  }
  const std::string z(name);
  // Past the leading underscore Mach-O adds, the scheme's mark.
  if (name.substr(0, 2) == "_Z" || name.substr(0, 3) == "__Z") {
    int status = 0;
    const char *start = z.c_str() + (name[1] == '_' ? 1 : 0);
    auto text = taken(abi::__cxa_demangle(start, nullptr, nullptr, &status));
    if (status != 0 || !text) return std::nullopt;
    return without_rust_hash(std::string_view(start), std::move(*text));
  }
  if (name.substr(0, 2) == "_R") {
    int status = 0;
    auto text = taken(llvm::rustDemangle(z.c_str(), nullptr, nullptr, &status));
    return status == llvm::demangle_success ? text : std::nullopt;
  }
  if (name.front() == '?') {
    int status = 0;
    auto text = taken(llvm::microsoftDemangle(z.c_str(), nullptr, nullptr, nullptr, &status));
    return status == llvm::demangle_success ? text : std::nullopt;
  }
  return std::nullopt;
}

std::string readable(std::string_view name) {
  auto text = demangled(name);
  return text ? std::move(*text) : std::string(name);
}

}  // namespace tessarin::demangle
