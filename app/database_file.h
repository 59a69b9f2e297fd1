// Whatever the user names on the command line: a JSON interchange database,
// a SQLite project file, or a binary, whose project file is found beside it,
// reused while it matches the binary and rebuilt when it does not.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/file_digest.h"
#include "common/threads.h"
#include "model/database.h"
#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "storage/sqlite_db.h"

namespace tessarin::app {

enum class database_kind { json, sqlite, binary };

// Told what the program is doing while it opens a file; null to stay quiet.
class open_observer {
 public:
  virtual ~open_observer() = default;
  virtual void analysing(const std::string &binary) = 0;
  virtual void analysis_progress(uint64_t done, uint64_t total) = 0;
  virtual void analysis_done() = 0;
  // The project file was written by an older Tessarin and is rebuilt.
  virtual void outdated(const std::string &project_path) = 0;
  // A line of the analysis about how the binary was read (a packer, damaged
  // headers), after the analysis is done.
  virtual void note(const std::string &, const std::string &) {}
};

struct opened_database {
  database db;
  database_kind kind = database_kind::json;
  std::string path;          // what the user named
  std::string project_path;  // binary only: its project file
  bool analysed = false;     // binary only: analysed now rather than reused
  // Binary only: its chunks' digests, saved with the project file so the
  // next run checks the binary on every core; none when not known.
  file_chunks chunks;
};

// One line naming the file unless it exists and is a regular file.
bool check_input_file(const std::string &path, std::string &error);

// SQLite's header; a .json name or text that opens like JSON; else a binary.
database_kind detect_kind(const std::string &path);

// The name of a binary's project file beside it, NAME.tdb, where older
// habits keep it; a new one goes to the store (project_store.h).
std::string project_path_for(const std::string &binary);

class early_analysis;

struct open_request {
  std::string path;
  std::string project_path;  // binary only; empty: BINARY.tdb beside it (resolve_project finds the rest)
  bool reanalyse = false;    // binary only: rebuild even an up-to-date project file
  // Binary only: a project file made from a binary of another name is
  // replaced rather than refused.
  bool replace_other = false;
  // Binary only: its SHA-256, when already known; not taken again.
  std::string sha256 = {};
  // Binary only: the name the database records as its source, when not the
  // file's own (a binary read from standard input).
  std::string source_name = {};
  // Binary only: a project file that is missing or made from another copy of
  // the binary is an error, not a reason to analyse.
  bool existing_only = false;
  unsigned threads = 0;  // binary only: the analysis's worker threads; 0: every core
  // Binary only: the analysis finds UTF-16 strings too. A project file made
  // the other way is out of date.
  bool utf16_strings = true;
  // Binary only: the architecture to read (--arch): in a universal file, the
  // slice of that name, whose project file is named after it; any other
  // binary must be for it.
  std::string slice = {};
  // Binary only: the analysis begun before its project file was located,
  // taken should one be needed; else a fresh one is made.
  early_analysis *early = nullptr;
};

// A binary's digest and its 4 MiB chunks' (common/file_digest.h), worked out
// on threads of their own from the moment this is made, for whoever asks
// first.
class binary_digests {
 public:
  explicit binary_digests(const std::string &path);
  ~binary_digests();  // stops the read and waits for it
  binary_digests(const binary_digests &) = delete;
  binary_digests &operator=(const binary_digests &) = delete;

  // Waits for the read: nullptr with error set when it failed.
  const std::pair<std::string, file_chunks> *get(std::string &error);
  std::optional<std::string> sha256(std::string &error);

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  bool done_ = false;
  std::optional<std::pair<std::string, file_chunks>> result_;
  std::string error_;
  std::atomic<bool> stop_{false};
  background_task task_;  // last: it works on everything above
};

// What a first run of a binary begins before it knows where the project file
// is, since finding it takes the binary's digest: the digests, and beside
// them the analysis the run needs unless the digest names a project file to
// reuse. open_binary takes it then; else it is dropped here, waited for.
class early_analysis {
 public:
  // request as open_binary will see it, but for the project file.
  explicit early_analysis(const open_request &request);
  ~early_analysis();
  early_analysis(const early_analysis &) = delete;
  early_analysis &operator=(const early_analysis &) = delete;

  std::optional<std::string> sha256(std::string &error) { return digests_.sha256(error); }

  struct result {
    std::optional<database> db;
    std::string error;  // when there is no db
    std::vector<std::string> notes;
    file_chunks chunks;  // empty when they were not read
  };
  // Waits for the analysis, its progress told to observer from now on.
  result take(open_observer *observer);

 private:
  binary_digests digests_;
  std::atomic<open_observer *> observer_{nullptr};
  result result_;
  background_task task_;  // last
};

// A universal binary's project file for one slice: NAME.tdb becomes
// NAME.SLICE.tdb (NAME.SLICE when it has no .tdb).
std::string slice_project_path(const std::string &project, const std::string &slice);

// Fills in request.project_path for a binary that has none (locate_project);
// create: the store is made, for a command that saves. request.path has
// passed check_input_file. False with one line in error.
bool resolve_project(open_request &request, bool create, std::string &error);

// On failure: nullopt, one line in error naming the file. A binary's project
// file is never written here: a fresh analysis is saved by save_database.
std::optional<opened_database> open_database_file(const open_request &request,
                                                  open_observer *observer, std::string &error);

// Saves to `to`, or where the database belongs: a JSON or SQLite file in
// place, a binary's database in its project file. JSON stays JSON; every
// other output is a SQLite project file.
// Given unchanged_since, refuses to replace a file that is no longer that one.
bool save_database(const opened_database &opened, const std::string &to, std::string &error,
                   const storage::file_identity *unchanged_since = nullptr);

// save_database begun before a run over a fresh analysis, whose save is
// certain: the rows the run cannot change are written while it goes on.
// None for any other database (a project file reused is saved only if the
// run changed it). The result's finish() is save_database's after the run.
std::unique_ptr<storage::sqlite_save_ahead> save_ahead(const opened_database &opened, const std::string &to,
                                                       const storage::file_identity *unchanged_since = nullptr);

// The file a save of what `request` opens writes: `output`, or where the
// database belongs. request.path has passed check_input_file.
std::string save_path(const open_request &request, const std::string &output);

// Taken before a load whose result is saved: the lock on the file the save
// writes, and that file as it was when the lock was taken. Fails, before any
// work is done, on a link that must not be followed and, without `wait`, on
// a file another process holds. request.path has passed check_input_file.
struct locked_target {
  storage::file_lock lock;
  storage::file_identity identity;
};
std::optional<locked_target> lock_save_target(const open_request &request, const std::string &output,
                                              bool wait, std::string &error);

// The host address as the binary knows it, in hex.
std::string binary_address(const database &db, ea_t ea);

}  // namespace tessarin::app
