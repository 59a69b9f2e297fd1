// tessarin where BINARY [--db PROJECT]: the project file a binary's
// commands use, whether it is there yet or not.
#include <CLI/CLI.hpp>
#include <filesystem>

#include "app/command.h"
#include "app/command_support.h"
#include "common/text.h"

namespace tessarin::app {
namespace {

class where_command final : public command {
 public:
  CLI::App *add_to(CLI::App &program) override {
    CLI::App *sub = program.add_subcommand("where", "Print where a binary's project file is (or will be)");
    sub->add_option("BINARY", binary_, "An ELF or PE binary, or a database")->required();
    add_project_option(*sub, project_);
    add_arch_option(*sub, arch_);
    return sub;
  }

  int execute() override {
    std::string error;
    const std::vector<std::string> slices = slices_to_open(binary_, arch_);
    // One project file named for several slices would be each one's in turn.
    const bool refused = slices.size() > 1 ? !project_.empty() && !one_slice(binary_, arch_, error)
                                           : !one_slice(binary_, arch_, error);
    if (refused) {
      report_error(error + (slices.size() > 1 ? " for --db" : ""));
      return exit_host_error;
    }
    // A universal binary's slices: each one's path on a line of its own.
    for (const std::string &slice : slices) {
      open_request request{.path = binary_, .project_path = project_, .slice = slice};
      if (!check_input_file(binary_, error) || !resolve_project(request, false, error)) {
        report_error(error);
        return exit_host_error;
      }
      const std::string path = save_path(request, "");
      std::error_code ec;
      // The path alone on standard output, for scripts; whether it is there, beside.
      write_output(path + "\n");
      if (!std::filesystem::exists(path, ec))
        std::fprintf(stderr, "%s: not made yet; `tessarin %s` makes it\n", one_line(path).c_str(),
                     one_line(binary_).c_str());
    }
    return exit_ok;
  }

 private:
  std::string binary_, project_, arch_;
};

}  // namespace

std::unique_ptr<command> make_where_command() { return std::make_unique<where_command>(); }

}  // namespace tessarin::app
