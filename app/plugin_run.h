// One run of the plug-in over a database file, as the host does it: load the
// database and the module, init, run, term, unload, save. Portable: the
// native program and the Windows stand-in share it, each with its own loader
// and user interface.
#pragma once

#include <memory>
#include <string>

#include "app/plugin_module.h"
#include "kernel/kernel.h"
#include "storage/json_db.h"

namespace tessarin::app {

struct run_request {
  std::string database_path;
  std::string output_path;  // empty: save in place
  std::string plugin_path;
};

class plugin_run {
 public:
  // Loads the database and the module and checks the descriptor; nothing of
  // the plug-in runs yet. Null, with one line in error, on failure.
  static std::unique_ptr<plugin_run> prepare(const run_request &request, plugin_loader &loader,
                                             std::string &error);

  // init, run(0), term, then unloads the module. False, with error set, only
  // when the plug-in declines in init; every ending of the run itself is a
  // success.
  bool execute(kernel::ui_sink &ui, std::string &error);

  // Writes the database to the output path, atomically.
  bool save(std::string &error);

  const database &db() const { return loaded_; }
  const std::string &output_path() const { return output_; }

 private:
  plugin_run() = default;

  database loaded_;
  std::unique_ptr<plugin_module> module_;
  std::string output_;
};

// init, run(0), term and unload over db, whatever file it came from. False,
// with error set, only when the plug-in declines in init.
bool execute_plugin(database &db, std::unique_ptr<plugin_module> module, kernel::ui_sink &ui,
                    std::string &error);

}  // namespace tessarin::app
