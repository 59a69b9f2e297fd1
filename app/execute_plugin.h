// One run of a loaded plug-in over a database, as the host does it: init,
// run, term, unload. Portable: the native program and the Windows stand-in
// share it, each with its own loader and user interface.
#pragma once

#include <memory>
#include <string>

#include "app/plugin_module.h"
#include "kernel/kernel.h"

namespace tessarin::app {

// init, run(0), term and unload over db, whatever file it came from. False,
// with error set, only when the plug-in declines in init; every ending of
// the run itself is a success.
bool execute_plugin(database &db, std::unique_ptr<plugin_module> module, kernel::ui_sink &ui,
                    std::string &error);

}  // namespace tessarin::app
