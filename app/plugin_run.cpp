#include "app/plugin_run.h"

namespace tessarin::app {

std::unique_ptr<plugin_run> plugin_run::prepare(const run_request &request, plugin_loader &loader,
                                                std::string &error) {
  auto loaded = storage::load_json(request.database_path, error);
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

bool run_plugin(const run_request &request, plugin_loader &loader, kernel::ui_sink &ui,
                std::string &error) {
  auto run = plugin_run::prepare(request, loader, error);
  return run && run->execute(ui, error) && run->save(error);
}

}  // namespace tessarin::app
