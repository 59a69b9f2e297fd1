// Loading the plug-in module and reading its descriptor, behind a small
// interface: dlopen here, LoadLibrary in the Windows stand-in.
#pragma once

#include <memory>
#include <string>

#include "sdk/descriptor.h"

namespace tessarin::app {

// A loaded module; destroying it unloads it.
class plugin_module {
 public:
  virtual ~plugin_module() = default;
  // The module's PLUGIN record; valid while the module is loaded.
  virtual const plugin_descriptor &descriptor() const = 0;
  virtual const std::string &path() const = 0;
};

// A module held by a platform handle, released with the platform's unload.
class handle_module final : public plugin_module {
 public:
  using unload_fn = void (*)(void *handle);
  handle_module(void *handle, unload_fn unload, const plugin_descriptor *d, std::string path)
      : handle_(handle), unload_(unload), descriptor_(d), path_(std::move(path)) {}
  ~handle_module() override { unload_(handle_); }
  handle_module(const handle_module &) = delete;
  handle_module &operator=(const handle_module &) = delete;
  const plugin_descriptor &descriptor() const override { return *descriptor_; }
  const std::string &path() const override { return path_; }

 private:
  void *handle_;
  unload_fn unload_;
  const plugin_descriptor *descriptor_;
  std::string path_;
};

// The module behind a loaded handle, given what its PLUGIN symbol resolved
// to. Null, with one line in error and the handle unloaded, when it has none.
std::unique_ptr<plugin_module> adopt_module(void *handle, handle_module::unload_fn unload,
                                            void *descriptor, const std::string &path,
                                            std::string &error);

class plugin_loader {
 public:
  virtual ~plugin_loader() = default;
  // Null, with one line in error, when the module cannot be loaded or has no PLUGIN.
  virtual std::unique_ptr<plugin_module> load(const std::string &path, std::string &error) = 0;
};

// The platform's loader and the directory of the running program; one
// implementation per platform (plugin_module_dl.cpp, plugin_module_win32.cpp).
std::unique_ptr<plugin_loader> make_system_loader();
std::string executable_directory();

// The module's file name on this platform.
extern const char plugin_file_name[];

// The plug-in module beside the program, else in its install's plug-in folder.
// Empty, with one line in error, when neither holds one.
std::string find_plugin_module(const std::string &program_dir, std::string &error);

// Whether this host can run what the descriptor describes.
bool check_descriptor(const plugin_descriptor &d, const std::string &path, std::string &error);

// The module --plugin names (given), else find_plugin_module's.
std::string plugin_path_or_default(const std::string &given, std::string &error);

// Loads and checks in one step.
std::unique_ptr<plugin_module> load_plugin(plugin_loader &loader, const std::string &path,
                                           std::string &error);

// "0x00000008 (unload after each run)".
std::string describe_flags(int32_t flags);

}  // namespace tessarin::app
