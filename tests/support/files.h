// Whole files for tests; a failure throws, so a fixture that cannot be
// written or read never passes for an empty one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::testing {

std::string read_file(const std::string &path);
std::vector<uint8_t> read_bytes(const std::string &path);
void write_file(const std::string &path, std::string_view contents);
void write_file(const std::string &path, const std::vector<uint8_t> &contents);
bool file_exists(const std::string &path);
// Sets the file's modification time `seconds` into the past.
void age_file(const std::string &path, int seconds);

}  // namespace tessarin::testing
