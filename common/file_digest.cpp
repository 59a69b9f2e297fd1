/*
 * Computes SHA-256 digests of memory, descriptors and files, and checks a file against a table of
 * chunk digests. Descriptor and whole-file digests share one sequential loop that polls an
 * optional stop flag before each read. The chunked functions instead split the file into jobs for
 * for_each_job: each worker slot keeps a buffer of its own, and atomic flags shared by the jobs
 * make the others quit early. A stop gives an empty result with the error left untouched, while a
 * failure sets it.
 */
#include "common/file_digest.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <memory>
#include <mutex>

#include "common/input_file.h"
#include "common/sha256.h"
#include "common/threads.h"

namespace tessarin {
namespace {

// Small enough that a stop is seen at once, large enough to cost nothing.
constexpr size_t chunk = size_t{256} << 10;

// One read from `at`, the offset left alone; an interrupted read is tried
// again. -1 with errno on failure.
ssize_t read_some(int fd, char *buffer, size_t want, uint64_t at) {
  for (;;) {
    ssize_t got = ::pread(fd, buffer, want, static_cast<off_t>(at));
    // A short count is passed on as it is: callers advance by what they got and ask again.
    if (got >= 0 || errno != EINTR) return got;
  }
}

std::string read_error() { return std::string("read error: ") + std::strerror(errno); }

// What fd holds from its start, at most limit bytes.
std::optional<std::string> digest_of(int fd, std::string &error, const std::atomic<bool> *stop, uint64_t limit) {
  sha256 md;
  // Not zeroed: a batch hashes every file, and the zeroing showed.
  std::unique_ptr<char[]> buffer(new char[chunk]);
  for (uint64_t at = 0; at < limit;) {
    // Returns without touching error, which is how a caller can tell a stop from a failed read.
    if (stop && stop->load(std::memory_order_relaxed)) return std::nullopt;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, limit - at));
    ssize_t got = read_some(fd, buffer.get(), want, at);
    if (got < 0) {
      error = read_error();
      return std::nullopt;
    }
    // Data that ends before limit is no failure here: the digest covers what was read.
    if (got == 0) break;
    md.update(buffer.get(), static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
  }
  return sha256::hex(md.finish());
}

// The file opened as an input, or an error that says why it was not.
bool open_input(input_file &file, const std::string &path, std::string &error) {
  std::string why;
  switch (file.open(path, why)) {
    case input_file::failure::none:
      return true;
    case input_file::failure::cannot_open:
      error = "cannot open: " + why;
      return false;
    case input_file::failure::not_regular:
      error = why;
      return false;
  }
  return false;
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
  return digest_of(fd, error, stop, limit);
}

std::optional<std::string> sha256_file(const std::string &path, std::string &error) {
  input_file file;
  if (!open_input(file, path, error)) return std::nullopt;
  return digest_of(file.fd(), error, nullptr, file.size());
}

std::optional<std::pair<std::string, file_chunks>> sha256_file_chunks(const std::string &path, uint64_t chunk_size,
                                                                      std::string &error,
                                                                      const std::atomic<bool> *stop, unsigned threads) {
  if (chunk_size == 0) {
    error = "chunks of no bytes";
    return std::nullopt;
  }
  input_file file;
  if (!open_input(file, path, error)) return std::nullopt;
  file_chunks chunks;
  chunks.chunk_size = chunk_size;
  chunks.size = file.size();
  // Rounded up: 10 bytes in chunks of 4 make 2 + 1 = 3 parts. An empty file makes none, which
  // leaves job 0 alone to run.
  const size_t parts = static_cast<size_t>(chunks.size / chunk_size + (chunks.size % chunk_size != 0));
  chunks.digests.resize(parts);
  // Job 0 is the whole digest, the longest; each further job one chunk's. A
  // read that comes up short (the file cut meanwhile) fails the lot: the
  // chunks then tile no bytes the digest stands for.
  std::string whole;
  std::atomic<bool> failed{false}, short_read{false};
  std::mutex first_error;
  auto fail = [&](const std::string &why) {
    std::lock_guard<std::mutex> hold(first_error);
    // The exchange lets only the first failure write error, so later ones from other threads
    // cannot replace its text.
    if (!failed.exchange(true)) error = why;
  };
  // Feeds the bytes from `from` up to but not including `to` into md. On false md holds only part
  // of the range, so its digest must not be kept.
  auto digest_range = [&](sha256 &md, char *buffer, uint64_t from, uint64_t to) {
    for (uint64_t at = from; at < to;) {
      if ((stop && stop->load(std::memory_order_relaxed)) || failed || short_read) return false;
      ssize_t got = file.read_at(buffer, static_cast<size_t>(std::min<uint64_t>(chunk, to - at)), at);
      if (got < 0) {
        fail(read_error());
        return false;
      }
      if (got == 0) {
        // Kept apart from failed because no errno goes with it; its message is set once the jobs
        // are over.
        short_read = true;
        return false;
      }
      md.update(buffer, static_cast<size_t>(got));
      at += static_cast<uint64_t>(got);
    }
    return true;
  };
  // At least one thread, even when 0 is asked for, and no more than there are jobs.
  threads = static_cast<unsigned>(std::clamp<size_t>(threads, 1, parts + 1));
  std::vector<std::unique_ptr<char[]>> buffers(threads);
  try {
    for_each_job(parts + 1, threads, [&](size_t i, unsigned slot) {
      // Made on the slot's first job and reused by its later ones, which relies on a slot running
      // one job at a time.
      if (!buffers[slot]) buffers[slot].reset(new char[chunk]);
      sha256 md;
      if (i == 0) {
        if (digest_range(md, buffers[slot].get(), 0, chunks.size)) whole = sha256::hex(md.finish());
        return;
      }
      // With 10 bytes in chunks of 4, job 3 covers 8 up to min(10, 12) = 10. Each job writes only
      // its own element of digests, sized beforehand, so no lock is needed.
      const uint64_t from = (i - 1) * chunk_size;
      if (digest_range(md, buffers[slot].get(), from, std::min(chunks.size, from + chunk_size)))
        chunks.digests[i - 1] = md.finish();
    });
  } catch (const std::bad_alloc &) {
    fail("out of memory");
  }
  if (failed) return std::nullopt;
  if (short_read) {
    error = "read error: the file grew shorter while it was read";
    return std::nullopt;
  }
  // A stop makes jobs return early without setting a flag, so it is tested again here; otherwise
  // digests left unfilled would be returned as a result.
  if (stop && stop->load(std::memory_order_relaxed)) return std::nullopt;
  return std::pair{std::move(whole), std::move(chunks)};
}

std::optional<bool> file_matches(const std::string &path, const file_chunks &chunks, unsigned threads,
                                 std::string &error) {
  // A table that does not tile its size matches no file, so the answer is false rather than an
  // error, and the file is not even opened.
  if (!chunks.consistent()) return false;
  input_file file;
  if (!open_input(file, path, error)) return std::nullopt;
  if (file.size() != chunks.size) return false;

  std::atomic<bool> differs{false}, failed{false};
  std::mutex first_error;
  auto fail = [&](const std::string &why) {
    std::lock_guard<std::mutex> hold(first_error);
    if (!failed.exchange(true)) error = why;
  };
  // The inner max keeps the upper bound at 1 for an empty file, which has no digests: clamp needs
  // its low bound not above its high one.
  threads = static_cast<unsigned>(std::clamp<size_t>(threads, 1, std::max<size_t>(1, chunks.digests.size())));
  // One per slot, hasher included, so finish() has to leave md ready for the next chunk.
  struct reader {
    sha256 md;
    std::unique_ptr<char[]> buffer{new char[chunk]};
  };
  std::vector<std::unique_ptr<reader>> readers(threads);
  try {
    for_each_job(chunks.digests.size(), threads, [&](size_t i, unsigned slot) {
      // Also keeps a half-fed hasher from being used again: a job that leaves its chunk early has
      // set one of these flags first.
      if (differs || failed) return;
      if (!readers[slot]) readers[slot] = std::make_unique<reader>();
      reader &r = *readers[slot];
      const uint64_t end = std::min(chunks.size, (i + 1) * chunks.chunk_size);
      for (uint64_t at = i * chunks.chunk_size; at < end;) {
        ssize_t got = file.read_at(r.buffer.get(), static_cast<size_t>(std::min<uint64_t>(chunk, end - at)), at);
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
  // Tested before differs: once a read has failed the answer is an error, even if another chunk
  // was already found to differ.
  if (failed) return std::nullopt;
  // Nor longer: no byte past the end.
  char past;
  // Read from the descriptor itself, since read_at stops at the size recorded on opening and would
  // not see bytes added later.
  return !differs && ::pread(file.fd(), &past, 1, static_cast<off_t>(chunks.size)) == 0;
}

}  // namespace tessarin
