// The Windows loader: LoadLibrary, GetProcAddress("PLUGIN"), FreeLibrary.
#include <string>

#include "app/module_win32.h"
#include "app/plugin_module.h"

namespace tessarin::app {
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
    // The export is the record itself, not a routine.
    void *sym = win32::module_symbol(handle, PLUGIN_SYMBOL);
    if (!sym) {
      win32::unload_module(handle);
      error = path + ": not a plug-in module (it exports no " PLUGIN_SYMBOL ")";
      return nullptr;
    }
    return std::make_unique<handle_module>(handle, free_module,
                                           static_cast<const plugin_descriptor *>(sym), path);
  }
};

}  // namespace

std::unique_ptr<plugin_loader> make_system_loader() { return std::make_unique<win32_loader>(); }

std::string executable_directory() { return win32::program_directory(); }

}  // namespace tessarin::app
