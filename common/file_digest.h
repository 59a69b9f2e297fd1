// Digests of a file's bytes in lower-case hex: the identity of the binary a
// database came from, and its chunks' digests that let a project file tell
// its binary again on every core. Every file is opened as an input
// (common/input_file.h): regular files only, never waiting, read no further
// than the size it had when opened.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sha256.h"

namespace tessarin {

std::string sha256_hex(const uint8_t *data, size_t size);
// The same in pieces; nullopt as soon as stop is set.
std::optional<std::string> sha256_hex(const uint8_t *data, size_t size, const std::atomic<bool> &stop);

// The file's digest, or nullopt with error set to one line.
std::optional<std::string> sha256_file(const std::string &path, std::string &error);
// What fd holds from its start, at most `limit` bytes, read with pread (its
// offset is left as it is); nullopt with error set, or as soon as stop (when
// given) is set.
std::optional<std::string> sha256_fd(int fd, std::string &error, const std::atomic<bool> *stop = nullptr,
                                     uint64_t limit = UINT64_MAX);

// A file as consecutive chunks of chunk_size bytes (the last may be
// shorter), each with its digest: a check of every byte that runs on every
// core, where the whole file's digest runs on one.
struct file_chunks {
  uint64_t size = 0;
  uint64_t chunk_size = 0;
  std::vector<sha256::digest> digests;

  // Whether the chunks tile exactly `size` bytes.
  bool consistent() const {
    return chunk_size > 0 && digests.size() == size / chunk_size + (size % chunk_size != 0);
  }
};

// The file's digest and its chunks', of the bytes it held when opened: the
// whole digest on one thread, the chunks' beside it on up to `threads` - 1
// more. nullopt with error set (a file cut short while read included), or as
// soon as stop (when given) is set.
std::optional<std::pair<std::string, file_chunks>> sha256_file_chunks(const std::string &path, uint64_t chunk_size,
                                                                      std::string &error,
                                                                      const std::atomic<bool> *stop = nullptr,
                                                                      unsigned threads = 1);

// Whether the file holds exactly the bytes `chunks` describe, read with
// pread on up to `threads` threads, each into a buffer of its own; nullopt
// with error set when it cannot be read.
std::optional<bool> file_matches(const std::string &path, const file_chunks &chunks, unsigned threads,
                                 std::string &error);

}  // namespace tessarin
