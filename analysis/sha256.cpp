#include "analysis/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/sha256.h"

namespace tessarin::analysis {

std::string sha256_hex(const uint8_t *data, size_t size) { return sha256::hex(sha256::of(data, size)); }

std::optional<std::string> sha256_file(const std::string &path, std::string &error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = std::string("cannot open: ") + std::strerror(errno);
    return std::nullopt;
  }
  sha256 md;
  // Not zeroed: a batch hashes every file, and the zeroing showed.
  constexpr size_t chunk = size_t{256} << 10;
  std::unique_ptr<char[]> buffer(new char[chunk]);
  for (;;) {
    ssize_t got = ::read(fd, buffer.get(), chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::string("read error: ") + std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    md.update(buffer.get(), static_cast<size_t>(got));
  }
  ::close(fd);
  return sha256::hex(md.finish());
}

}  // namespace tessarin::analysis
