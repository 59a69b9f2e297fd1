#include "app/execute_plugin.h"

namespace tessarin::app {

bool execute_plugin(database &db, std::unique_ptr<plugin_module> module, kernel::ui_sink &ui,
                    std::string &error) {
  const bool had_view = db.screen_ea.has_value();
  kernel::open_database(&db);
  ea_t initial_view = BADADDR;
  callui(ui_screenea, &initial_view);
  kernel::set_ui(&ui);

  const plugin_descriptor &d = module->descriptor();
  bool ran = false;
  // A module that declines in init is let go without term.
  if (d.init() != 0) {
    d.run(0);
    ran = true;
    if (d.term) d.term();
  }
  // Option bit 8 asks for an unload after every run; without it a host would
  // keep the module for the next command, and this host has none.
  const std::string path = module->path();
  module.reset();

  kernel::set_ui(nullptr);
  kernel::close_database();
  // The kernel records where the view ended; a file that named no view does
  // not gain one just because the view came back to where it started.
  if (!had_view && db.screen_ea == initial_view) db.screen_ea.reset();

  if (!ran) {
    error = path + ": the plug-in declined to work on this database (init returned 0)";
    return false;
  }
  return true;
}

}  // namespace tessarin::app
