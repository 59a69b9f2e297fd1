/*
 * Runs the child's side of a batch: it confines the process, then answers requests over one socket
 * until the batch closes it. worker_main reads a file index and hands that file to serve, which
 * sends the digest, waits for the verdict and, if told to, analyses and sends the row. Descriptors
 * and limits are set before the first request, so every analysis runs under them.
 */
#include "batch/worker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "batch/wire.h"
#include "common/file_digest.h"

#if defined(__SANITIZE_ADDRESS__)
#define TESSARIN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARIN_ASAN 1
#endif
#endif


namespace tessarin::batch {
namespace {

// A socket may take only part of the bytes, so it loops; a signal's interruption is retried.
bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// End of stream before n bytes is false, even after a partial read.
bool read_all(int fd, char *p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::string framed(char kind, std::string_view text) {
  std::string out(1, kind);
  uint64_t n = text.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
  out.append(text);
  return out;
}

// False when the worker should not take another file.
bool serve(int fd, const candidate &file, const analyse_fn &analyse) {
  std::string error;
  auto digest = content_sha256(file, error);
  // The digest goes without a length, as its hex text always has 64 characters.
  std::string message = digest ? "H" + *digest : framed('E', error);
  if (!write_all(fd, message.data(), message.size())) ::_exit(1);
  // No verdict follows an unreadable file, so the worker goes straight to the next request.
  if (!digest) return true;
  char answer = 0;
  if (!read_all(fd, &answer, 1)) ::_exit(0);
  if (answer != 'A') return true;

  std::string reason;
  bool whole = true;
  try {
    // A copy, because the list of files is const here.
    candidate hashed = file;
    hashed.sha256 = *digest;
    auto row = analyse(hashed, reason);
    message = row ? framed('R', encode_row(*row)) : framed('E', reason);
  } catch (const std::bad_alloc &) {
    // What is left of its heap is not the next file's to live with.
    message = framed('E', "out of memory");
    // The refusal is still sent below; then worker_main ends the process.
    whole = false;
  } catch (const std::exception &e) {
    message = framed('E', e.what());
  }
  if (!write_all(fd, message.data(), message.size())) ::_exit(1);
  return whole;
}

}  // namespace

void worker_main(int fd, pid_t parent, const std::vector<candidate> &files,
                 const batch_options &options, const analyse_fn &analyse) {
  // A batch that is killed takes its workers with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Checked after prctl: a parent that died before that call would never trigger the signal.
  if (::getppid() != parent) ::_exit(1);
  // With the socket at 3, everything from 4 up can be closed at once, the old descriptor included.
  if (fd != 3) {
    ::dup2(fd, 3);
    fd = 3;
  }
  ::close_range(4, UINT_MAX, 0);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
  }
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
#ifndef TESSARIN_ASAN
  // AddressSanitizer reserves terabytes of address space up front: under
  // it, the limit would stop every worker.
  if (options.max_memory_mb > 0) {
    // Megabytes to bytes: 8192 becomes 8589934592.
    rlim_t bytes = static_cast<rlim_t>(options.max_memory_mb) << 20;
    rlimit as{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &as);
  }
#else
  (void)options;
#endif
  for (;;) {
    char request[1 + 8];
    // A closed socket is the normal end, hence status 0.
    if (!read_all(fd, request, sizeof request) || request[0] != 'F') ::_exit(0);
    uint64_t index = 0;
    for (int i = 0; i < 8; ++i) index |= uint64_t{static_cast<unsigned char>(request[1 + i])} << (8 * i);
    if (index >= files.size()) ::_exit(1);
    if (!serve(fd, files[index], analyse)) ::_exit(0);
  }
}

}  // namespace tessarin::batch
