// The save target on Windows: the name as given, replaced by the rename.
#include <sys/stat.h>
#include <sys/types.h>

#include "storage/atomic_file.h"
#include "storage/atomic_platform.h"

namespace tessarin::storage {

// Checks nothing, so on Windows check_replaceable refuses only an empty path.
bool platform::target_replaceable(const std::string &, const save_target &, std::string &) { return true; }

file_identity identify_file(const std::string &path) {
  file_identity id;
  struct _stat64 st;
  if (_stat64(path.c_str(), &st) != 0) return id;
  // st_mtime counts whole seconds, so two writes within one second get the same mtime_ns.
  id.mtime_ns = static_cast<int64_t>(st.st_mtime) * 1000000000;
  id.exists = true;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  return id;
}

// Never fails and leaves stream at its default; resolve_target has already dealt with "-".
std::optional<save_target> platform::resolve_named(const std::string &path, std::string &) {
  save_target out;
  out.path = path;
  return out;
}

}  // namespace tessarin::storage
