// SHA-256 in lower-case hex: the identity of the binary a database came from.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tessarin::analysis {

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

}  // namespace tessarin::analysis
