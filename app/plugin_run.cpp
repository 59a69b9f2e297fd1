#include "app/plugin_run.h"

#include "app/program.h"

namespace tessarin::app {

std::unique_ptr<plugin_run> plugin_run::prepare(const run_request &request, plugin_loader &loader,
                                                std::string &error) {
  auto loaded = reading(request.database_path, [&] { return storage::load_json(request.database_path, error); });
  if (!loaded) return nullptr;
  auto module = load_plugin(loader, request.plugin_path, error);
  if (!module) return nullptr;
  std::unique_ptr<plugin_run> run(new plugin_run);
  run->loaded_ = std::move(*loaded);
  run->module_ = std::move(module);
  run->output_ = request.output_path.empty() ? request.database_path : request.output_path;
  return run;
}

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

bool plugin_run::execute(kernel::ui_sink &ui, std::string &error) {
  if (!module_) {
    error = "the plug-in has already run";
    return false;
  }
  return execute_plugin(loaded_, std::move(module_), ui, error);
}

bool plugin_run::save(std::string &error) {
  return storage::save_json(loaded_, output_, error);
}

}  // namespace tessarin::app
