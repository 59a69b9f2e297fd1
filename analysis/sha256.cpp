#include "analysis/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/sha256.h"

namespace tessarin::analysis {
namespace {

// Small enough that a stop is seen at once, large enough to cost nothing.
constexpr size_t chunk = size_t{256} << 10;

// positional: pread from the start, leaving the offset alone; else read on
// from where fd stands. At most limit bytes.
std::optional<std::string> digest_of(int fd, std::string &error, const std::atomic<bool> *stop, bool positional,
                                     uint64_t limit) {
  sha256 md;
  // Not zeroed: a batch hashes every file, and the zeroing showed.
  std::unique_ptr<char[]> buffer(new char[chunk]);
  for (uint64_t at = 0; at < limit;) {
    if (stop && stop->load(std::memory_order_relaxed)) return std::nullopt;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, limit - at));
    ssize_t got = positional ? ::pread(fd, buffer.get(), want, static_cast<off_t>(at)) : ::read(fd, buffer.get(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::string("read error: ") + std::strerror(errno);
      return std::nullopt;
    }
    if (got == 0) break;
    md.update(buffer.get(), static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
  }
  return sha256::hex(md.finish());
}

}  // namespace

std::string sha256_hex(const uint8_t *data, size_t size) { return sha256::hex(sha256::of(data, size)); }

std::optional<std::string> sha256_hex(const uint8_t *data, size_t size, const std::atomic<bool> &stop) {
  sha256 md;
  for (size_t off = 0; off < size; off += chunk) {
    if (stop.load(std::memory_order_relaxed)) return std::nullopt;
    md.update(data + off, std::min(chunk, size - off));
  }
  return sha256::hex(md.finish());
}

std::optional<std::string> sha256_fd(int fd, std::string &error, const std::atomic<bool> *stop, uint64_t limit) {
  return digest_of(fd, error, stop, true, limit);
}

std::optional<std::string> sha256_file(const std::string &path, std::string &error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = std::string("cannot open: ") + std::strerror(errno);
    return std::nullopt;
  }
  auto digest = digest_of(fd, error, nullptr, false, UINT64_MAX);
  ::close(fd);
  return digest;
}

}  // namespace tessarin::analysis
