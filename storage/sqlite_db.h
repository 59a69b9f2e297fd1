// The database as a SQLite file: one per binary, kept like a disassembler's
// project file. Large arrays are blobs: segment bytes packed with zstd, items
// and cross-references as varint deltas (about a byte an instruction); loading
// goes through database_builder, so a file is held to the same rules as
// every producer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/file_digest.h"
#include "model/database.h"
#include "storage/atomic_file.h"

namespace tessarin::storage {

inline constexpr int sqlite_schema_version = 5;

// True when the file begins with SQLite's header. Says nothing about whose
// file it is; never prints.
bool looks_like_sqlite_database(const std::string &path);

// On failure: nullopt, and error is one line naming the file and what is
// wrong (not SQLite, another program's SQLite file, an older or newer schema,
// an unexpected schema, corrupt, damaged: a checksum that does not match).
// Never writes to the file or beside it. Once *abandon turns true the load
// stops early and fails, for a caller that no longer wants it.
std::optional<database> load_sqlite(const std::string &path, std::string &error,
                                    const std::atomic<bool> *abandon = nullptr);

// Writes a new file beside the target (PATH.tmp-PID-N) and renames it over
// the target, so a failure or a killed process leaves what was there; the
// next save removes what a killed one left. Keeps the old file's mode and
// writes through a symlink; a target that is not a regular file (/dev/null,
// a FIFO, "-") gets the file's bytes as a stream. Refuses to replace an
// existing file that is not one of ours (a binary given as -o, say), or,
// given unchanged_since, one that is no longer that file. Given chunks, the
// file records them beside the binary's digest, so that a check of the
// binary can run on every core.
bool save_sqlite(const database &db, const std::string &path, std::string &error,
                 const file_identity *unchanged_since = nullptr, const file_chunks *chunks = nullptr);

// save_sqlite begun while a plug-in's run still reads and comments the
// database: every row the run cannot change goes to the file at once, on a
// thread of its own, and the functions' rows and what follows them wait for
// finish(), so the file holds the very bytes save_sqlite would write after
// the run. Meanwhile the run may change the functions' comments and the
// screen address, nothing else (the host operations change no more); a run
// that moves the screen has the file written again by finish(). Dropped
// unfinished, the save is abandoned and the target left as it was.
class sqlite_save_ahead {
 public:
  sqlite_save_ahead(const database &db, std::string path, const file_identity *unchanged_since = nullptr,
                    const file_chunks *chunks = nullptr);
  ~sqlite_save_ahead();
  sqlite_save_ahead(const sqlite_save_ahead &) = delete;
  sqlite_save_ahead &operator=(const sqlite_save_ahead &) = delete;
  // As save_sqlite, once the run is over; `meanwhile` runs while the rest
  // of the file is written, and may only read the database.
  bool finish(std::string &error, const std::function<void()> &meanwhile = {});

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// The "source_sha256" property without loading the rest; "" when the file
// records none. Fails like load_sqlite on a file that is not ours. Given
// `outdated`, a file an older Tessarin wrote (which load_sqlite refuses)
// sets it and gives "": its binary is to be analysed again. Given `chunks`,
// fills it with what the file records of them (nothing, in a file that
// records none); given `source_name`, with the binary's name ("" when none).
std::optional<std::string> sqlite_source_sha256(const std::string &path, std::string &error,
                                                bool *outdated = nullptr, file_chunks *chunks = nullptr,
                                                std::string *source_name = nullptr);

}  // namespace tessarin::storage
