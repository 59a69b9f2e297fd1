// The Windows loader: LoadLibrary, GetProcAddress("PLUGIN"), FreeLibrary.
#include <string>

#include "app/module_win32.h"
#include "app/plugin_module.h"

namespace tessarin::app {

const char plugin_file_name[] = "IDA_Tessarin_PlugIn.plw";

namespace {

void free_module(void *handle) { win32::unload_module(handle); }

class win32_loader final : public plugin_loader {
 public:
  std::unique_ptr<plugin_module> load(const std::string &path, std::string &error) override {
    // A bare name would send LoadLibrary through the DLL search path.
    std::string file = path.find_first_of("/\\") == std::string::npos ? ".\\" + path : path;
    std::string why;
    void *handle = win32::load_module(file, why);
    if (!handle) {
      error = "cannot load the plug-in module: " + path + ": " + why;
      return nullptr;
    }
    return adopt_module(handle, free_module, win32::module_symbol(handle, PLUGIN_SYMBOL), path,
                        error);
  }
};

}  // namespace

std::unique_ptr<plugin_loader> make_system_loader() { return std::make_unique<win32_loader>(); }

std::string executable_directory() { return win32::program_directory(); }

}  // namespace tessarin::app
