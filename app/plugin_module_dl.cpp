// The POSIX loader: dlopen, dlsym("PLUGIN"), dlclose.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "app/plugin_module.h"

namespace tessarin::app {

const char plugin_file_name[] = "IDA_Tessarin_PlugIn.so";

namespace {

// Drops dlclose's result to fit unload_fn.
void close_module(void *handle) { dlclose(handle); }

class dl_loader final : public plugin_loader {
 public:
  std::unique_ptr<plugin_module> load(const std::string &path, std::string &error) override {
    // A bare name would send dlopen through the library search path.
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // dlopen would wait forever on a FIFO.
    struct stat st;
    // A failed stat is let through, so that dlopen reports the reason.
    if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      error = "cannot load the plug-in module: " + path + ": not a regular file";
      return nullptr;
    }
    // RTLD_NOW makes an unresolved function fail the load here rather than in the middle of a run;
    // RTLD_LOCAL keeps the module's symbols from resolving those of later loads.
    void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char *why = dlerror();
      error = "cannot load the plug-in module: " + std::string(why ? why : path.c_str());
      return nullptr;
    }
    dlerror();
    return adopt_module(handle, close_module, dlsym(handle, PLUGIN_SYMBOL), path, error);
  }
};

}  // namespace

std::unique_ptr<plugin_loader> make_system_loader() { return std::make_unique<dl_loader>(); }

std::string executable_directory() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.find_last_of('/');
  // The root keeps its slash: /tessarin gives "/", while /usr/bin/tessarin gives "/usr/bin".
  return slash == std::string::npos ? "." : slash == 0 ? "/" : exe.substr(0, slash);
}

}  // namespace tessarin::app
