// The host's binary analysis: an ELF or PE file (x86 or x86-64) in, a host
// database out, built through database_builder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/database.h"

namespace tessarin::analysis {

// Bytes decoded so far of the total; called on the calling thread, a few
// times a second at most, the last call with done == total.
using progress_fn = std::function<void(uint64_t done, uint64_t total)>;

struct analysis_options {
  // Worker threads; 0 uses every core. The database is the same for any count.
  unsigned threads = 0;
  // Also UTF-16LE and UTF-32LE strings; off gives the 8-bit view only (ASCII
  // and UTF-8).
  bool utf16_strings = true;
  // The file's SHA-256 in hex, when the caller has just computed it: not
  // computed again.
  std::string sha256;
  // Called once for each line a reader should see about how the file was
  // read: a packer recognised, headers that disagree and were passed over.
  std::function<void(const std::string &)> note;
  // The architecture to read (x86_64, arm64, i386, ...): the slice of that
  // name of a universal file; any other file must be for it. Empty: a
  // universal file's only slice, any other file as it is.
  std::string slice;
};

// A slice of a universal (fat) Mach-O file: its architecture's name, as
// --arch takes it, and where its bytes are.
struct universal_slice {
  std::string name;
  uint64_t offset = 0, size = 0;
};
// A universal file's slices, in the file's order; empty for any other file,
// one that cannot be read, or one whose slices are damaged (its analysis
// says how).
std::vector<universal_slice> universal_slices(const std::string &path);
std::vector<universal_slice> universal_slices(std::span<const uint8_t> bytes);

// The property an analysis without UTF-16 strings records ("c"), so that its
// database is known for one.
inline constexpr const char *strings_property = "strings";
inline bool finds_utf16_strings(const database &db) {
  auto it = db.properties.find(strings_property);
  return it == db.properties.end() || it->second != "c";
}

// On failure returns nullopt and sets error to one line without the file's
// name (the caller prefixes it): "not an ELF or PE file", "truncated or
// corrupted: ...", "unsupported architecture: ARM (only x86, x86-64 and ARM64)", ...
// Never throws.
std::optional<database> analyze_file(const std::string &path, std::string &error,
                                     const progress_fn &progress = {});
std::optional<database> analyze_file(const std::string &path, std::string &error,
                                     const progress_fn &progress, const analysis_options &options);

// The same over a file's bytes in memory, which are only read; name is the
// file's name, which the database records as its source.
std::optional<database> analyze_bytes(std::span<const uint8_t> bytes, const std::string &name, std::string &error,
                                      const progress_fn &progress = {}, const analysis_options &options = {});

}  // namespace tessarin::analysis
