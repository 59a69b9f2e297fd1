// What a save's target is: a file to replace, a stream to write through, or
// a link to follow or refuse; and whether the file there is the one that was read.
#include "storage/atomic_file.h"
#include "storage/atomic_platform.h"

namespace tessarin::storage {

bool check_replaceable(const std::string &path, std::string &error) {
  auto target = resolve_target(path, error);
  return target && platform::target_replaceable(path, *target, error);
}

std::optional<save_target> resolve_target(const std::string &path, std::string &error) {
  if (path.empty()) {
    error = "no file name to write to";
    return std::nullopt;
  }
  if (path == "-") {
    save_target out;
    out.path = path;
    out.stream = true;
    out.descriptor = 1;
    return out;
  }
  return platform::resolve_named(path, error);
}

}  // namespace tessarin::storage
