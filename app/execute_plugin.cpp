#include "app/execute_plugin.h"

namespace tessarin::app {

bool execute_plugin(database &db, std::unique_ptr<plugin_module> module, kernel::ui_sink &ui,
                    std::string &error) {
  const plugin_descriptor &d = module->descriptor();
  const std::string path = module->path();
  bool ran = false;
  {
    kernel::session session(db, &ui);
    // A module that declines in init is let go without term.
    if (d.init() != 0) {
      d.run(0);
      ran = true;
      if (d.term) d.term();
    }
    // Option bit 8 asks for an unload after every run; without it a host
    // would keep the module for the next command, and this host has none.
    module.reset();
  }

  if (!ran) {
    error = path + ": the plug-in declined to work on this database (init returned 0)";
    return false;
  }
  return true;
}

}  // namespace tessarin::app
