// The files of a batch: every ELF and PE file under the given roots, found
// without leaving the roots through a symlink and without entering a
// directory twice; everything else is only counted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessarin::batch {

struct candidate {
  std::string path;      // as found: the root joined with the rest
  std::string relative;  // below its root (a root that is a file: its name)
  uint64_t size = 0;
  std::string sha256;  // set in the worker, once it has hashed the file
  // The file itself, as the walk found it: two paths of one file (a link)
  // are one content, hashed once. 0 and 0: not known.
  uint64_t device = 0, inode = 0;
  // A slice of a universal file, a binary of its own: its architecture (as
  // --arch names it) and where its bytes start; size is the slice's. Empty:
  // the whole file.
  std::string slice = {};
  uint64_t offset = 0;
  // A member of a static library, a binary of its own: its name; its bytes
  // are the size at offset, as a slice's are.
  std::string member = {};
  // The path the corpus records: the file's, with the slice's or the
  // member's name after it.
  std::string shown() const {
    return !member.empty() ? path + "(" + member + ")" : slice.empty() ? path : path + " (" + slice + ")";
  }
};

// A slice's or a member's bytes, read whole, or nullopt with one line in error.
std::optional<std::vector<uint8_t>> content_bytes(const candidate &c, std::string &error);
// The SHA-256 of a candidate's content: the file, or its slice or member.
// nullopt with one line in error.
std::optional<std::string> content_sha256(const candidate &c, std::string &error);

struct unreadable_entry {
  std::string path, relative;
  std::string reason;  // one line
};

struct walk_result {
  std::vector<candidate> binaries;  // sorted by path, each once
  uint64_t other_files = 0;         // neither ELF nor PE, or not a regular file
  uint64_t unreadable = 0;          // could not be opened or listed
  std::vector<unreadable_entry> unreadable_files;  // those, with the reason, sorted by path
  std::vector<std::string> missing_roots;
};

walk_result walk(const std::vector<std::string> &roots);

// The K-th of N disjoint parts (0 <= K < N): by a hash of the relative
// path, so every machine draws the same lines whatever the roots' place.
struct shard {
  uint32_t index = 0;
  uint32_t count = 1;
};
bool in_shard(const candidate &c, const shard &s);

// "K/N"; "auto" from Slurm's job-array variables; "auto/N" from a
// Kubernetes Indexed Job's completion index with the count given. `env`
// looks a variable up (getenv in the program). nullopt with one line in
// error when it cannot be read.
using env_fn = const char *(*)(const char *);
std::optional<shard> parse_shard(const std::string &text, env_fn env, std::string &error);

}  // namespace tessarin::batch
