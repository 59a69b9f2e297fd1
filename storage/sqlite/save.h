// Writing a project file: a fresh SQLite file beside the target that only
// becomes the database by its rename.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "model/database.h"
#include "storage/atomic_file.h"
#include "storage/sqlite_db.h"

namespace tessarin::storage::sqlite {

// Where a save begun ahead of a run waits, before the functions' rows, for
// the run to end; and the screen address it writes meanwhile.
class save_ahead_gate {
 public:
  struct abandoned {};
  std::optional<ea_t> screen_ea;
  // Returns once the gate is open; throws abandoned when it opened to stop.
  void wait();
  void open(bool go);

 private:
  enum class state { closed, go, abandon };
  std::mutex lock_;
  std::condition_variable opened_;
  state state_ = state::closed;
};

// As save_sqlite: false, and error one line naming the file.
bool save(const database &db, const std::string &path, std::string &error, const file_identity *unchanged_since,
          const file_chunks *chunks = nullptr, save_ahead_gate *ahead = nullptr);

}  // namespace tessarin::storage::sqlite
