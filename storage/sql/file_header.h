// What a SQLite file's first 100 bytes say, read without SQLite: whether it
// is SQLite at all, which of our files it claims to be, and whether it is as
// long as its header says. Both the project file and the corpus file are
// recognised here before SQLite is let near them.
#pragma once

#include <cstdint>
#include <string>

namespace tessarin::sql {

// The application ids our files carry at offset 68 of their header.
inline constexpr uint32_t project_application_id = 0x5473726E;  // "Tsrn"
inline constexpr uint32_t corpus_application_id = 0x54736370;   // "Tscp"
// PRAGMA takes no parameters: the constants above, written out.
inline constexpr const char *set_project_application_id_sql = "PRAGMA application_id = 1416852078";
inline constexpr const char *set_corpus_application_id_sql = "PRAGMA application_id = 1416848240";
static_assert(project_application_id == 1416852078u && corpus_application_id == 1416848240u);

uint32_t load_be32(const unsigned char *p);

struct file_header {
  enum class kind {
    cannot_open,  // why: the system's reason
    not_regular,  // a FIFO, a device, a directory
    read_failed,  // why: the system's reason
    not_sqlite,   // not even the magic
    truncated,    // the magic, but not the whole header
    sqlite,
  } what = kind::cannot_open;
  uint32_t application_id = 0;
  uint64_t file_size = 0;
  // The page count times the page size is the file's size, or the count is
  // not to be trusted (its change counter is stale, as after an old writer).
  bool size_matches = true;
};

file_header read_file_header(const std::string &path, std::string &why);

}  // namespace tessarin::sql
