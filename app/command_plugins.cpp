// tessarin plugins [--plugin PATH]: what the host reads from the descriptor.
#include <cstdio>

#include <CLI/CLI.hpp>

#include "app/command.h"
#include "app/plugin_module.h"

namespace tessarin::app {
namespace {

// The descriptor's strings are C pointers that may be null, and building a std::string from null
// is undefined. An empty string is not replaced and prints as an empty value.
std::string text_or_none(const char *s) { return s ? std::string(s) : std::string("(none)"); }

// Loads the module and prints its descriptor without executing the plug-in over a database.
class plugins_command final : public command {
 public:
  CLI::App *add_to(CLI::App &program) override {
    CLI::App *sub = program.add_subcommand("plugins", "List the plug-in module's descriptor");
    sub->add_option("--plugin", plugin_, "The plug-in module (default: the one installed with "
                                         "the program)")
        ->type_name("PATH");
    return sub;
  }

  int execute() override {
    std::string error;
    std::string path = plugin_path_or_default(plugin_, error);
    if (path.empty()) {
      report_error(error);
      return exit_host_error;
    }
    auto loader = make_system_loader();
    auto module = load_plugin(*loader, path, error);
    if (!module) {
      report_error(error);
      return exit_host_error;
    }
    // The module must stay loaded while d and the strings it points to are read. The output string
    // holds copies, so nothing refers to the module afterwards.
    const plugin_descriptor &d = module->descriptor();
    std::string out;
    // The menu name serves as an unindented heading. The labels under it are padded to 22
    // characters, the width of the longest, `interface version:`, with its indent and two spaces.
    out += text_or_none(d.menu_name) + "\n";
    out += "  module:             " + module->path() + "\n";
    out += "  hotkey:             " + text_or_none(d.hotkey) + "\n";
    out += "  comment:            " + text_or_none(d.comment_text) + "\n";
    out += "  help:               " + text_or_none(d.help_text) + "\n";
    out += "  flags:              " + describe_flags(d.option_flags) + "\n";
    out += "  interface version:  " + std::to_string(d.interface_version) + "\n";
    write_output(out);
    return exit_ok;
  }

 private:
  std::string plugin_;
};

}  // namespace

std::unique_ptr<command> make_plugins_command() { return std::make_unique<plugins_command>(); }

}  // namespace tessarin::app
