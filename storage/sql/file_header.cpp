#include "storage/sql/file_header.h"

#include <cerrno>
#include <cstring>

#include "common/input_file.h"

namespace tessarin::sql {

uint32_t load_be32(const unsigned char *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

file_header read_file_header(const std::string &path, std::string &why) {
  file_header out;
  input_file file;
  switch (file.open(path, why)) {
    case input_file::failure::cannot_open:
      out.what = file_header::kind::cannot_open;
      return out;
    case input_file::failure::not_regular:
      out.what = file_header::kind::not_regular;
      return out;
    case input_file::failure::none:
      break;
  }
  out.file_size = file.size();
  unsigned char header[100];
  ssize_t got = file.read_fully(header, sizeof header, 0);
  if (got < 0) {
    why = std::strerror(errno);
    out.what = file_header::kind::read_failed;
    return out;
  }
  static constexpr char magic[] = "SQLite format 3";  // with its terminator: 16 bytes
  if (static_cast<size_t>(got) < sizeof magic || std::memcmp(header, magic, sizeof magic) != 0) {
    out.what = file_header::kind::not_sqlite;
    return out;
  }
  if (static_cast<size_t>(got) < sizeof header) {
    out.what = file_header::kind::truncated;
    return out;
  }
  out.what = file_header::kind::sqlite;
  out.application_id = load_be32(header + 68);
  // SQLite reads pages missing at the end as zeros: a truncated copy would
  // open with part of its data silently gone. The header's page count is
  // trustworthy when its change counter matches.
  uint32_t page_size = uint32_t{header[16]} << 8 | header[17];
  if (page_size == 1) page_size = 65536;
  const uint32_t pages = load_be32(header + 28);
  if (load_be32(header + 24) == load_be32(header + 92) && pages != 0)
    out.size_matches = uint64_t{pages} * page_size == out.file_size;
  return out;
}

}  // namespace tessarin::sql
