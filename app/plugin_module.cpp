#include "app/plugin_module.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#ifndef TESSARIN_PLUGIN_SUBDIR
#  define TESSARIN_PLUGIN_SUBDIR "../lib/tessarin/plugins"
#endif

namespace tessarin::app {

std::string find_plugin_module(const std::string &program_dir, std::string &error) {
  namespace fs = std::filesystem;
  const fs::path dir = program_dir.empty() ? fs::path(".") : fs::path(program_dir);
  // In order of preference. With the default subdirectory, a program in /usr/bin gives
  // /usr/lib/tessarin/plugins as the second folder, the ".." being folded as text.
  const fs::path candidates[] = {
      dir / plugin_file_name,
      (dir / TESSARIN_PLUGIN_SUBDIR / plugin_file_name).lexically_normal(),
  };
  for (const fs::path &p : candidates) {
    // With an error code, a folder that cannot be examined counts as a miss instead of throwing.
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p.string();
  }
  error = std::string("no plug-in module: ") + plugin_file_name + " is neither in " +
          dir.string() + " nor in " + candidates[1].parent_path().string() +
          " (--plugin PATH names one)";
  return {};
}

std::string plugin_path_or_default(const std::string &given, std::string &error) {
  if (!given.empty()) return given;
  return find_plugin_module(executable_directory(), error);
}

std::unique_ptr<plugin_module> adopt_module(void *handle, handle_module::unload_fn unload,
                                            void *descriptor, const std::string &path,
                                            std::string &error) {
  if (!descriptor) {
    // No handle_module owns the handle yet, so it has to be released here.
    unload(handle);
    error = path + ": not a plug-in module (it exports no " PLUGIN_SYMBOL ")";
    return nullptr;
  }
  // The export is the record itself, not a routine.
  return std::make_unique<handle_module>(handle, unload,
                                         static_cast<const plugin_descriptor *>(descriptor), path);
}

bool check_descriptor(const plugin_descriptor &d, const std::string &path, std::string &error) {
  if (d.interface_version != plugin_interface_version) {
    error = path + ": plug-in interface version " + std::to_string(d.interface_version) +
            ", but this host runs version " + std::to_string(plugin_interface_version);
    return false;
  }
  // execute_plugin calls init and run untested but checks term first, so a missing term is
  // accepted. If both are missing, the message names init.
  if (!d.init || !d.run) {
    error = path + ": the plug-in's descriptor lacks its " + (d.init ? "run" : "init") + " routine";
    return false;
  }
  return true;
}

std::unique_ptr<plugin_module> load_plugin(plugin_loader &loader, const std::string &path,
                                           std::string &error) {
  auto module = loader.load(path, error);
  if (!module) return nullptr;
  // Returning here destroys the module, which unloads it and ends the descriptor's life.
  if (!check_descriptor(module->descriptor(), path, error)) return nullptr;
  return module;
}

std::string describe_flags(int32_t flags) {
  char buf[16];
  // The cast prints a negative value as its bit pattern: -1 gives 0xFFFFFFFF.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(flags));
  std::string out = buf;
  if (flags & plugin_unload_after_run) out += " (unload after each run)";
  return out;
}

}  // namespace tessarin::app
