// The corpus file: the results of a batch over many binaries in one SQLite
// file, keyed by the binary's SHA-256, with a full-text index over the
// functions' names and comments. Its own schema and application id, so it
// is never mistaken for a project file, nor one for it. Nothing throws out
// of it: every call that can fail returns nullopt (or false) and sets error
// to the whole line to show, naming the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/database.h"

namespace tessarin::corpus {

inline constexpr int corpus_schema_version = 5;

// Between two of a function's strings where the corpus keeps them in one text.
inline constexpr char string_separator = '\x1f';

struct function_row {
  uint64_t address = 0;  // the binary's own
  std::string name;
  uint64_t size = 0;
  std::optional<std::string> comment;  // the repeatable comment
  std::vector<std::string> strings;    // whole, each once (model/function_strings.h)
};

enum class binary_status { done, refused };

struct binary_row {
  std::string sha256;
  std::string format;        // "ELF", "PE"; empty when refused before it was known
  std::string architecture;  // "x86", "x86-64"
  uint64_t size = 0;
  binary_status status = binary_status::done;
  std::string reason;  // refused: one line
  uint64_t analysis_ms = 0;
  uint64_t address_bias = 0;
  std::string image_base;   // as the analysis recorded it
  std::string source_name;  // the first name it was seen under
  std::vector<function_row> functions;

  size_t comment_count() const;
};

// The corpus row of an analysed database: every function, its repeatable
// comment, the facts the exporters need.
binary_row row_from_database(const database &db, uint64_t file_size);
// The reverse, for the exporters: functions, comments, properties; nullopt
// when the row makes no database (a corrupt corpus).
std::optional<database> database_from_row(const binary_row &row, std::string &error);

// A corpus open for writing.
class writer {
 public:
  // Creates the file when missing; refuses a file that is not a corpus of
  // ours. `index_threads`: the threads that build the full-text index of a
  // new corpus beside the rows (0: as the cores allow).
  static std::unique_ptr<writer> open(const std::string &path, std::string &error, unsigned index_threads = 0);
  ~writer();
  writer(const writer &) = delete;
  writer &operator=(const writer &) = delete;

  std::optional<bool> contains(const std::string &sha256, std::string &error);
  const std::string &path() const;
  // True when recorded now, false when the path was known already.
  std::optional<bool> add_path(const std::string &sha256, const std::string &path, std::string &error);
  // The binary with its paths, whole in one transaction with others
  // before it; committed within seconds and by close(). A refused row
  // never replaces a done one; a done one, or a refusal of a later try,
  // replaces a refused one.
  bool add_binary(const binary_row &row, const std::vector<std::string> &paths, std::string &error);
  // A file the batch could not read, with the reason; replaced by a later
  // one's, dropped once a batch reads it.
  bool add_unreadable(const std::string &path, const std::string &reason, std::string &error);

  // Commits what was added so far.
  bool commit(std::string &error);
  // How many commits this writer has made: one more means everything
  // added before it is in the file.
  uint64_t commits() const;

  // Holds the threads the writer keeps for the full-text index, if it has
  // them, between two small pieces of its work: a process forked meanwhile
  // finds no lock of SQLite's or the allocator's taken by it. Between two
  // of the other calls, never during one.
  std::vector<std::unique_lock<std::mutex>> pause();

  // Commits, puts the full-text index in place (or completes it), and
  // checkpoints into the one file; the destructor does it too.
  bool close(std::string &error);

 private:
  writer();
  friend bool merge(const std::vector<std::string> &inputs, const std::string &output, std::string &error);
  struct state;
  std::unique_ptr<state> s_;
};

struct totals {
  uint64_t binaries = 0, done = 0, refused = 0, paths = 0;
  uint64_t functions = 0, comments = 0, bytes = 0, analysis_ms = 0;
};

struct refusal {
  std::string path;
  std::string sha256;
  std::string reason;
};

// What one search may cost. A query is typed by whoever searches, and FTS5
// spends minutes and gigabytes on a few thousand prefix terms.
struct query_bounds {
  size_t max_bytes = 4096;
  size_t max_terms = 64;
  std::chrono::milliseconds max_time{10000};
  uint64_t max_memory = uint64_t{512} << 20;  // the heap's growth while it runs
};

// A binary's facts without its functions.
struct binary_listing {
  std::string sha256, format, architecture, source_name;
  std::string path;  // the first of its paths
  uint64_t size = 0, functions = 0, comments = 0;
  binary_status status = binary_status::done;
  std::string reason;
};

struct unreadable_file {
  std::string path;
  std::string reason;
};

struct hit {
  std::string path;  // the first of the binary's paths
  std::string sha256;
  uint64_t address = 0;
  std::string function;
  std::string comment;
  std::vector<std::string> strings;
};

enum class query_kind {
  text,  // a literal text, found anywhere in a name, comment or string (any case)
  fts,   // FTS5's query language over the trigram index
};
enum class hit_order { relevance, path };

struct search_request {
  std::string query;  // empty: every commented function, by path
  query_kind kind = query_kind::text;
  hit_order order = hit_order::relevance;
  uint64_t limit = 0;  // 0: no limit
};

struct search_result {
  std::vector<hit> hits;
  uint64_t total = 0;  // every match, the limit aside
};

// A text query shorter than this (in characters) has no trigram to look up:
// the functions are read one by one instead.
inline constexpr size_t shortest_indexed_query = 3;

// Whether a binary of a SHA-256 is in, done or refused.
struct binary_presence {
  bool in = false;
  std::optional<std::string> refusal;  // the reason, when it is in and refused
};

struct binary_match {
  std::optional<binary_row> row;
  std::string path;       // the stored path it was found by; empty when by SHA-256
  size_t candidates = 0;  // binaries a SHA-256 prefix names: more than 1, none is chosen
};

// A corpus open for reading: never written, nor anything beside it, but
// for search's completing a full-text index an interrupted batch left short.
class reader {
 public:
  static std::unique_ptr<reader> open(const std::string &path, std::string &error);
  ~reader();
  reader(const reader &) = delete;
  reader &operator=(const reader &) = delete;

  std::optional<totals> count(std::string &error);
  std::optional<std::vector<refusal>> refusals(std::string &error);
  std::optional<std::vector<unreadable_file>> unreadable(std::string &error);
  // Every binary, by path.
  std::optional<std::vector<binary_listing>> list_binaries(std::string &error);
  // Over names, comments and whole strings. Relevance is FTS5's bm25, ties
  // (and --sort path) by path, then address. An index left short is
  // completed first. A query past its bounds fails with the line saying
  // which; a malformed FTS5 query sets *malformed, and error is SQLite's
  // reason alone, for the caller to word.
  std::optional<search_result> search(const search_request &request, std::string &error,
                                      const query_bounds &bounds = {}, bool *malformed = nullptr);
  // By a SHA-256 or any prefix of it (either case), or by a path: as stored,
  // or as the user types it (relative or absolute, through links).
  std::optional<binary_match> find_binary(const std::string &sha256_or_path, std::string &error);
  std::optional<binary_presence> presence(const std::string &sha256, std::string &error);
  // Every binary, ordered by SHA-256, with paths and functions. What the
  // visitor throws is its own and goes on to the caller.
  bool for_each(const std::function<void(const binary_row &, const std::vector<std::string> &)> &visit,
                std::string &error);

 private:
  reader();
  struct state;
  std::unique_ptr<state> s_;
};

// Merges the inputs into output (created when missing), one transaction per
// input; every input is checked before the output is touched.
bool merge(const std::vector<std::string> &inputs, const std::string &output, std::string &error);

}  // namespace tessarin::corpus
