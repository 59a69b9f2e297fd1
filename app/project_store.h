// Where a binary's project file lives. Named with --db, it is that file; a
// BINARY.tdb left beside the binary by an older habit is still used; else it
// sits in a per-user store, named by the binary's SHA-256, so that a
// read-only sample folder or a system directory is never written into.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tessarin::app {

// TESSARIN_HOME; else $XDG_DATA_HOME/tessarin; else ~/.local/share/tessarin.
// Empty when none can be told (no HOME).
std::string project_store_directory();

struct project_location {
  enum class origin { named, beside, store };
  std::string path;
  origin from = origin::store;
  // The binary's digest when finding the file took it (a store lookup that
  // had no record of the binary); empty otherwise.
  std::string sha256;
};

// The project file for `binary` (a file check_input_file accepted). `named`
// is --db's value. create: a store lookup makes the store's directory, for a
// command that saves. nullopt with one line in error when the store cannot
// be used or the binary cannot be read.
// digest, when given, is how the binary's digest is had (from a read of it
// already under way) instead of reading it here.
using digest_source = std::function<std::optional<std::string>(std::string &error)>;
std::optional<project_location> locate_project(const std::string &binary, const std::string &named, bool create,
                                               std::string &error, const digest_source &digest = {});

// Whether locate_project would need the binary's digest: nothing named, no
// file beside it and no record of this very file in the store.
bool locating_needs_digest(const std::string &binary, const std::string &named);

// The same, for a binary already known by its digest (read from standard
// input): the beside and path-record lookups do not apply.
std::optional<project_location> locate_project_by_digest(const std::string &sha256, const std::string &named,
                                                         bool create, std::string &error);

}  // namespace tessarin::app
