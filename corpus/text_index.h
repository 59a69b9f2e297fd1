// The full-text index's upkeep. Private to corpus/.
//
// The meta key 'indexed_through' is a function id: every function up to it
// has its entry in function_text, none above it has one. Rows and entries
// may then be written apart, and a kill between the two is made good by
// indexing the rows above the mark, in one transaction with the new mark.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/background_queue.h"
#include "corpus/file.h"

namespace tessarin::corpus::detail {

// The entries of functions committed together, their text in one buffer:
// an allocation per name would cost the writer as much as the name.
struct text_entries {
  struct entry {
    int64_t id;
    size_t name_at, name_size, comment_at, comment_size, strings_at, strings_size;
    bool has_comment, has_strings;
  };
  std::vector<entry> entries;
  std::string text;

  // `strings` joined as the function row keeps them; empty: none.
  void add(int64_t id, std::string_view name, const std::optional<std::string> &comment, std::string_view strings);
  void clear() {
    entries.clear();
    text.clear();
  }
};

int64_t indexed_through(connection &c);
// The highest function id; ids run from 1 without a gap.
int64_t last_function(connection &c);
void set_indexed_through(connection &c, int64_t id);

// Indexes the functions in (after, through] from their rows, inside the
// caller's transaction; `rows` names the schema holding them ("main" or an
// attached corpus), the index written is main's.
void index_rows(connection &c, const char *rows, int64_t after, int64_t through);

// Indexes what is missing of the corpus at path in one transaction, on a
// connection of its own; bad_file_error when the file cannot be written.
void complete_index(const std::string &path);

// The index of a corpus whose own is empty, built while the writer writes
// the rows, in lanes: each a thread of its own with a private temporary
// database (gone with the process, however it ends), taking whole binaries'
// entries. One thread could not keep up with a batch of many small files;
// the lanes' segments are put side by side in the corpus's one index at the
// end, the index as one thread would have made it but for how its
// segments are cut, and every search answered the same.
class side_index {
 public:
  // `existing`: the functions already in the file, indexed from it first.
  side_index(const std::string &path, int64_t existing, unsigned lanes);
  ~side_index();
  side_index(const side_index &) = delete;
  side_index &operator=(const side_index &) = delete;

  // Entries of rows written, ids above those given before. All are
  // committed by finish(): a rollback of any drops this index instead.
  void add(text_entries &&e);
  // Replaces the corpus's empty index with this one and sets the mark, in
  // one transaction on `into` (the corpus's writer, its rows committed),
  // when the corpus holds exactly the functions 1 to `through`, all given
  // here. False, leaving the file as it was, when another writer came
  // between, or when the lanes' segments are not of the form this build
  // puts together (the caller then completes the index). `between_lanes`
  // runs after each lane's copy.
  bool finish(connection &into, int64_t through, int64_t given, const std::function<void()> &between_lanes);

  // Holds every lane between two small pieces of its work: a process
  // forked meanwhile finds no lock of SQLite's or the allocator's taken by them.
  std::vector<std::unique_lock<std::mutex>> pause();

 private:
  struct lane {
    lane(side_index &owner, bool first, size_t capacity);
    void merge();
    std::unique_ptr<connection> db;
    std::unique_ptr<statement> put;
    uint64_t given = 0;  // bytes of text, to balance the lanes
    uint64_t taken = 0, merged_at = 0;  // bytes of text indexed, in all and at the last merge
    background_queue<text_entries> queue;  // last: it starts with the rest in place
  };
  void begin(lane &l, bool first);
  bool put_in_place(connection &into, int64_t through, int64_t given, const std::function<void()> &between_lanes);

  std::string path_;
  int64_t existing_;
  bool placing_ = false;  // set before the lanes end: each merges its segments then
  // Before the lanes: each tells of its end here, as late as its destruction.
  std::mutex ended_mutex_;
  std::condition_variable lane_ended_;
  std::vector<lane *> ended_;  // in the order they ended
  std::vector<std::unique_ptr<lane>> lanes_;
};

}  // namespace tessarin::corpus::detail
