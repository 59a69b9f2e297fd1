// SHA-256 in lower-case hex: the identity of the binary a database came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tessarin::analysis {

std::string sha256_hex(const uint8_t *data, size_t size);

// The file's digest, or nullopt with error set to one line.
std::optional<std::string> sha256_file(const std::string &path, std::string &error);

}  // namespace tessarin::analysis
