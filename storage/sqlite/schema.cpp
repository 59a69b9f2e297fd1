#include "storage/sqlite/schema.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessarin::storage::sqlite {

const char *const schema_sql = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value);
CREATE TABLE property (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);
CREATE TABLE segment (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  start INTEGER NOT NULL,
  size INTEGER NOT NULL,
  executable INTEGER NOT NULL
);
CREATE TABLE function (
  id INTEGER PRIMARY KEY,
  start_ea INTEGER NOT NULL,
  end_ea INTEGER NOT NULL,
  name TEXT NOT NULL,
  comment TEXT,
  repeatable_comment TEXT
);
CREATE TABLE array_part (
  name TEXT NOT NULL,
  part INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (name, part)
);
)sql";

size_t part_size = max_part_size;

std::string segment_array(size_t index) { return "segment:" + std::to_string(index); }

namespace {

uint32_t load_be32(const unsigned char *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace

header_kind read_header(const std::string &path, std::string &why) {
  // O_NONBLOCK: a FIFO named as a database must not hang the program.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    why = std::strerror(errno);
    return header_kind::unreadable;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = "not a regular file";
    return header_kind::unreadable;
  }
  unsigned char header[100];
  size_t got = 0;
  while (got < sizeof header) {
    ssize_t n = ::read(fd, header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      ::close(fd);
      return header_kind::unreadable;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  static constexpr char magic[] = "SQLite format 3";  // with its terminator: 16 bytes
  if (got < sizeof magic || std::memcmp(header, magic, sizeof magic) != 0) return header_kind::not_sqlite;
  if (got < sizeof header) return header_kind::truncated;
  if (load_be32(header + 68) != application_id) return header_kind::foreign;
  // SQLite reads pages missing at the end as zeros: a truncated copy would
  // load with part of its data silently gone. The header's page count is
  // trustworthy when its change counter matches (always, for our files).
  uint32_t page_size = uint32_t{header[16]} << 8 | header[17];
  if (page_size == 1) page_size = 65536;
  uint32_t pages = load_be32(header + 28);
  if (load_be32(header + 24) == load_be32(header + 92) && pages != 0 &&
      uint64_t{pages} * page_size != static_cast<uint64_t>(st.st_size)) {
    return header_kind::wrong_size;
  }
  return header_kind::ours;
}

}  // namespace tessarin::storage::sqlite
