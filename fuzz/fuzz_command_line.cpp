// The command line's path from the file a user names to what it writes, over
// arbitrary bytes: `tessarin run FILE` (open it as whatever it looks like, a
// binary analysed into its project file; the real plug-in through its
// descriptor; the save in place), then `tessarin export` and `dump` of what
// the save wrote, as those commands open it. What a run saved must open
// again with the same comments.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "app/database_file.h"
#include "app/execute_plugin.h"
#include "app/plugin_module.h"
#include "console/console_ui.h"
#include "console/terminal.h"
#include "exporters/export.h"
#include "fuzz/fuzz_support.h"
#include "storage/json_db.h"

extern "C" plugin_descriptor PLUGIN;

namespace {

using namespace tessarin;

// The plug-in linked in: the module a run loads, but for the loader.
class linked_module final : public app::plugin_module {
 public:
  const plugin_descriptor &descriptor() const override { return PLUGIN; }
  const std::string &path() const override { return path_; }

 private:
  std::string path_ = "linked plug-in";
};

// A terminal nobody sits at, as in a script: no input, no Ctrl-C.
class script_terminal final : public console::terminal {
 public:
  bool input_is_terminal() const override { return false; }
  bool error_is_terminal() const override { return false; }
  int columns() const override { return 80; }
  read_result read_line(std::string &) override { return read_result::end; }
  void catch_interrupt(bool) override {}
  bool interrupted() const override { return false; }
};

void expect_one_line(const std::string &error) {
  if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
}

std::FILE *discarded() {
  static std::FILE *sink = std::fopen("/dev/null", "w");
  if (!sink) __builtin_trap();
  return sink;
}

bool same_comments(const database &a, const database &b) {
  if (a.function_count() != b.function_count()) return false;
  for (size_t i = 0; i < a.function_count(); ++i) {
    if (a.areas[i].start_ea != b.areas[i].start_ea || a.meta[i].name != b.meta[i].name ||
        a.meta[i].comment != b.meta[i].comment || a.meta[i].repeatable_comment != b.meta[i].repeatable_comment)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = fuzz::write_input(data, size);
  const std::string project = app::project_path_for(path);
  // Each input starts from nothing: a project file left by the last one
  // would be reused or refused.
  std::remove(project.c_str());

  std::string error;
  app::open_request run;
  run.path = path;
  run.threads = 1;
  auto opened = app::open_database_file(run, nullptr, error);
  if (!opened) {
    expect_one_line(error);
    return 0;
  }

  script_terminal term;
  console::console_options options;
  options.assume_yes = true;
  console::console_ui ui(term, options, discarded(), discarded());
  if (!app::execute_plugin(opened->db, std::make_unique<linked_module>(), ui, error)) __builtin_trap();
  if (!app::save_database(*opened, "", error)) __builtin_trap();

  app::open_request reopen;
  reopen.path = path;
  reopen.existing_only = true;
  auto saved = app::open_database_file(reopen, nullptr, error);
  if (!saved || !same_comments(saved->db, opened->db)) __builtin_trap();
  for (const exporters::export_format &f : exporters::export_formats()) {
    std::ostringstream out;
    exporters::write_export(saved->db, f, out, {.all_functions = f.name == "csv"});
  }
  // A dump reads back; parsed only while small, as a declared zero fill of
  // 64 MiB dumps to 128 MB of hex that would take seconds an input.
  std::string dumped = storage::format_json(saved->db);
  if (dumped.size() < (size_t{1} << 20) && !storage::parse_json(dumped, "dump", error)) __builtin_trap();

  std::remove(project.c_str());
  return 0;
}
