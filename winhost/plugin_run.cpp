#include "winhost/plugin_run.h"

#include "app/execute_plugin.h"
#include "app/program.h"
#include "storage/json_db.h"

namespace tessarin::winhost {

std::unique_ptr<plugin_run> plugin_run::prepare(const run_request &request,
                                                app::plugin_loader &loader,
                                                std::string &error) {
  const std::string output = request.output_path.empty() ? request.database_path : request.output_path;
  auto lock = storage::file_lock::take(output, !request.no_wait, stderr, error);
  if (!lock) return nullptr;
  auto loaded = storage::load_json(request.database_path, error);
  if (!loaded) return nullptr;
  auto module = app::load_plugin(loader, request.plugin_path, error);
  if (!module) return nullptr;
  std::unique_ptr<plugin_run> run(new plugin_run);
  run->loaded_ = std::move(*loaded);
  run->module_ = std::move(module);
  run->output_ = output;
  run->output_as_locked_ = storage::identify_file(output);
  run->lock_ = std::move(lock);
  return run;
}

bool plugin_run::execute(kernel::ui_sink &ui, std::string &error) {
  if (!module_) {
    error = "the plug-in has already run";
    return false;
  }
  // Moving module_ out leaves it null, which is how a second call is recognised above.
  return app::execute_plugin(loaded_, std::move(module_), ui, error);
}

bool plugin_run::save(std::string &error) {
  return storage::save_json(loaded_, output_, error, &output_as_locked_);
}

}  // namespace tessarin::winhost
