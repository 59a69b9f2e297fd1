// One run of the plug-in over an interchange database file, as the stand-in
// host does it: load the database and the module, run, save.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/plugin_module.h"
#include "kernel/kernel.h"
#include "storage/file_lock.h"
#include "storage/json_db.h"

namespace tessarin::winhost {

struct run_request {
  std::string database_path;
  std::string output_path;  // empty: save in place
  std::string plugin_path;
  bool no_wait = false;  // another process holding the output fails at once
};

class plugin_run {
 public:
  // Locks the output, then loads the database and the module and checks the
  // descriptor; nothing of the plug-in runs yet. Null, with one line in
  // error, on failure.
  static std::unique_ptr<plugin_run> prepare(const run_request &request, app::plugin_loader &loader,
                                             std::string &error);

  // init, run(0), term, then unloads the module. False, with error set, only
  // when the plug-in declines in init; every ending of the run itself is a
  // success.
  bool execute(kernel::ui_sink &ui, std::string &error);

  // Writes the database to the output path, atomically, unless another
  // program has replaced it since the lock was taken.
  bool save(std::string &error);

 private:
  plugin_run() = default;

  database loaded_;
  std::unique_ptr<app::plugin_module> module_;
  std::string output_;
  std::optional<storage::file_lock> lock_;
  storage::file_identity output_as_locked_;
};

}  // namespace tessarin::winhost
