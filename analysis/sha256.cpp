#include "analysis/sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/sha256.h"
#include "common/threads.h"

namespace tessarin::analysis {
namespace {

// Small enough that a stop is seen at once, large enough to cost nothing.
constexpr size_t chunk = size_t{256} << 10;

// One read, from `at` when given (the offset left alone), else from where fd
// stands; an interrupted read is tried again. -1 with errno on failure.
ssize_t read_some(int fd, char *buffer, size_t want, std::optional<uint64_t> at = std::nullopt) {
  for (;;) {
    ssize_t got = at ? ::pread(fd, buffer, want, static_cast<off_t>(*at)) : ::read(fd, buffer, want);
    // A short read is handed back as it is, so callers advance by the returned count, not by the
    // count they asked for.
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Reads errno, so it must run right after the failed call, before another call can change it.
std::string read_error() { return std::string("read error: ") + std::strerror(errno); }

// positional: pread from the start, leaving the offset alone; else read on
// from where fd stands. At most limit bytes.
std::optional<std::string> digest_of(int fd, std::string &error, const std::atomic<bool> *stop, bool positional,
                                     uint64_t limit) {
  sha256 md;
  // Not zeroed: a batch hashes every file, and the zeroing showed.
  std::unique_ptr<char[]> buffer(new char[chunk]);
  // at counts the bytes hashed in both modes, but serves as a file offset only when positional.
  for (uint64_t at = 0; at < limit;) {
    // error stays untouched here, which lets a caller tell a stop from a failed read.
    if (stop && stop->load(std::memory_order_relaxed)) return std::nullopt;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, limit - at));
    ssize_t got = read_some(fd, buffer.get(), want, positional ? std::optional<uint64_t>(at) : std::nullopt);
    if (got < 0) {
      error = read_error();
      return std::nullopt;
    }
    // Reaching the end before limit is no error: the digest covers the bytes there are.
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
  // 600 KiB goes in as 256, 256 and 88 KiB; with size 0 the loop is skipped and the digest is that
  // of empty input.
  for (size_t off = 0; off < size; off += chunk) {
    if (stop.load(std::memory_order_relaxed)) return std::nullopt;
    md.update(data + off, std::min(chunk, size - off));
  }
  return sha256::hex(md.finish());
}

std::optional<std::string> sha256_fd(int fd, std::string &error, const std::atomic<bool> *stop, uint64_t limit) {
  return digest_of(fd, error, stop, true, limit);
}

// A descriptor closed as it goes out of scope; -1 with error set when the
// file cannot be opened.
struct reading_file {
  explicit reading_file(const std::string &path, std::string &error)
      : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)) {
    if (fd < 0) error = std::string("cannot open: ") + std::strerror(errno);
  }
  ~reading_file() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor a second time.
  reading_file(const reading_file &) = delete;
  reading_file &operator=(const reading_file &) = delete;
  int fd;
};

std::optional<std::string> sha256_file(const std::string &path, std::string &error) {
  reading_file file(path, error);
  if (file.fd < 0) return std::nullopt;
  return digest_of(file.fd, error, nullptr, false, UINT64_MAX);
}

bool file_chunks::consistent() const {
  // The first test also guards the division. Size 10 in chunks of 4 needs 2 + 1 = 3 digests; size
  // 0 needs none.
  return chunk_size > 0 && digests.size() == size / chunk_size + (size % chunk_size != 0);
}

std::optional<std::pair<std::string, file_chunks>> sha256_file_chunks(const std::string &path, uint64_t chunk_size,
                                                                      std::string &error,
                                                                      const std::atomic<bool> *stop) {
  if (chunk_size == 0) {
    error = "chunks of no bytes";
    return std::nullopt;
  }
  reading_file file(path, error);
  if (file.fd < 0) return std::nullopt;
  sha256 whole, part;
  file_chunks chunks;
  chunks.chunk_size = chunk_size;
  std::unique_ptr<char[]> buffer(new char[chunk]);
  uint64_t in_part = 0;
  for (;;) {
    if (stop && stop->load(std::memory_order_relaxed)) return std::nullopt;
    // Capped so that no read crosses a chunk boundary: chunks of 300 KiB are read as 256 and then
    // at most 44 KiB.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, chunk_size - in_part));
    ssize_t got = read_some(file.fd, buffer.get(), want);
    if (got < 0) {
      error = read_error();
      return std::nullopt;
    }
    if (got == 0) break;
    whole.update(buffer.get(), static_cast<size_t>(got));
    part.update(buffer.get(), static_cast<size_t>(got));
    in_part += static_cast<uint64_t>(got);
    chunks.size += static_cast<uint64_t>(got);
    if (in_part == chunk_size) {
      // part goes on to the next chunk without being replaced, which relies on finish leaving it
      // ready for a new digest.
      chunks.digests.push_back(part.finish());
      in_part = 0;
    }
  }
  // Only a shorter last chunk is left over. An exact multiple or an empty file adds nothing, as
  // consistent() expects.
  if (in_part > 0) chunks.digests.push_back(part.finish());
  return std::pair{sha256::hex(whole.finish()), std::move(chunks)};
}

std::optional<bool> file_matches(const std::string &path, const file_chunks &chunks, unsigned threads,
                                 std::string &error) {
  if (!chunks.consistent()) return false;
  reading_file file(path, error);
  if (file.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    error = std::string("cannot read: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (static_cast<uint64_t>(st.st_size) != chunks.size) return false;

  std::atomic<bool> differs{false}, failed{false};
  std::mutex first_error;
  auto fail = [&](const std::string &why) {
    std::lock_guard<std::mutex> hold(first_error);
    if (!failed.exchange(true)) error = why;
  };
  threads = static_cast<unsigned>(std::clamp<size_t>(threads, 1, std::max<size_t>(1, chunks.digests.size())));
  struct reader {
    sha256 md;
    std::unique_ptr<char[]> buffer{new char[chunk]};
  };
  std::vector<std::unique_ptr<reader>> readers(threads);
  try {
    for_each_job(chunks.digests.size(), threads, [&](size_t i, unsigned slot) {
      if (differs || failed) return;
      if (!readers[slot]) readers[slot] = std::make_unique<reader>();
      reader &r = *readers[slot];
      const uint64_t end = std::min(chunks.size, (i + 1) * chunks.chunk_size);
      for (uint64_t at = i * chunks.chunk_size; at < end;) {
        ssize_t got = read_some(file.fd, r.buffer.get(), static_cast<size_t>(std::min<uint64_t>(chunk, end - at)), at);
        if (got < 0) return fail(read_error());
        if (got == 0) {  // shorter than it was a moment ago
          differs = true;
          return;
        }
        r.md.update(r.buffer.get(), static_cast<size_t>(got));
        at += static_cast<uint64_t>(got);
      }
      if (r.md.finish() != chunks.digests[i]) differs = true;
    });
  } catch (const std::bad_alloc &) {
    fail("out of memory");
  }
  if (failed) return std::nullopt;
  // Nor longer: no byte past the end.
  char past;
  return !differs && ::pread(file.fd, &past, 1, static_cast<off_t>(chunks.size)) == 0;
}

}  // namespace tessarin::analysis
