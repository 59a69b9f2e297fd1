#include "analysis/sha256.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/sha256.h"

namespace tessarin::analysis {

std::string sha256_hex(const uint8_t *data, size_t size) { return sha256::hex(sha256::of(data, size)); }

std::optional<std::string> sha256_file(const std::string &path, std::string &error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::string("cannot open: ") + std::strerror(errno);
    return std::nullopt;
  }
  sha256 md;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize got = in.gcount();
    if (got > 0) md.update(buffer.data(), static_cast<size_t>(got));
  }
  if (in.bad()) {
    error = "read error";
    return std::nullopt;
  }
  return sha256::hex(md.finish());
}

}  // namespace tessarin::analysis
