#include "app/project_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <sys/stat.h>

#include "common/file_digest.h"
#include "app/database_file.h"
#include "storage/atomic_file.h"

namespace tessarin::app {
namespace fs = std::filesystem;

namespace {

std::string from_environment(const char *name) {
  const char *value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// What tells a file apart from a later version of it without reading it: a
// write changes the change time, which no user can set back.
std::string file_stamp(const struct stat &st) {
  std::ostringstream out;
  out << st.st_dev << ' ' << st.st_ino << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.'
      << st.st_mtim.tv_nsec << ' ' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec;
  return out.str();
}

bool is_digest(const std::string &s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The store's record of a binary path: the digest it had when last seen, so
// that a second run finds its project file without reading every byte
// first (the load checks them beside its own work, as for any project file).
std::string record_path(const std::string &store, const std::string &binary) {
  std::error_code ec;
  fs::path absolute = fs::weakly_canonical(fs::absolute(binary, ec), ec);
  const std::string key = absolute.string();
  return store + "/paths/" +
         sha256_hex(reinterpret_cast<const uint8_t *>(key.data()), key.size()).substr(0, 40);
}

std::string recorded_digest(const std::string &record, const std::string &stamp) {
  std::ifstream in(record);
  std::string line;
  if (!std::getline(in, line) || line.size() < 66) return {};
  const std::string digest = line.substr(line.size() - 64);
  if (line.compare(0, line.size() - 65, stamp) != 0 || line[line.size() - 65] != ' ' || !is_digest(digest))
    return {};
  return digest;
}

bool make_store(const std::string &store, std::string &error) {
  std::error_code ec;
  const bool fresh = !fs::exists(store, ec);
  fs::create_directories(fs::path(store) / "paths", ec);
  if (ec) {
    error = store + ": cannot make the project store: " + ec.message() +
            "; TESSARIN_HOME moves it, --db names one project file";
    return false;
  }
  // What a user analyses is their business alone.
  if (fresh) fs::permissions(store, fs::perms::owner_all, ec);
  return true;
}

std::string store_or_error(std::string &error) {
  std::string store = project_store_directory();
  if (store.empty())
    error = "no place for project files: HOME is not set; TESSARIN_HOME or --db names one";
  return store;
}

}  // namespace

std::string project_store_directory() {
  if (std::string home = from_environment("TESSARIN_HOME"); !home.empty()) return home;
  // XDG asks for an absolute path and says to ignore a relative one.
  if (std::string data = from_environment("XDG_DATA_HOME"); !data.empty() && data.front() == '/')
    return data + "/tessarin";
  if (std::string home = from_environment("HOME"); !home.empty()) return home + "/.local/share/tessarin";
  return {};
}

bool locating_needs_digest(const std::string &binary, const std::string &named) {
  if (!named.empty()) return false;
  struct stat st {};
  if (::stat(project_path_for(binary).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return false;
  std::string error;
  const std::string store = store_or_error(error);
  if (store.empty() || ::stat(binary.c_str(), &st) != 0) return false;
  return recorded_digest(record_path(store, binary), file_stamp(st)).empty();
}

std::optional<project_location> locate_project(const std::string &binary, const std::string &named, bool create,
                                               std::string &error, const digest_source &digest_of) {
  if (!named.empty()) return project_location{named, project_location::origin::named, {}};
  const std::string beside = project_path_for(binary);
  struct stat st {};
  // Any regular file there, an empty one included: `touch BINARY.tdb` keeps
  // a binary's project file beside it.
  if (::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return project_location{beside, project_location::origin::beside, {}};

  const std::string store = store_or_error(error);
  if (store.empty()) return std::nullopt;
  if (::stat(binary.c_str(), &st) != 0) {
    error = binary + ": cannot open: " + std::strerror(errno);
    return std::nullopt;
  }
  const std::string record = record_path(store, binary);
  const std::string stamp = file_stamp(st);
  if (std::string digest = recorded_digest(record, stamp); !digest.empty()) {
    if (create && !make_store(store, error)) return std::nullopt;
    return project_location{store + "/" + digest + ".tdb", project_location::origin::store, {}};
  }
  auto digest = digest_of ? digest_of(error) : sha256_file(binary, error);
  if (!digest) {
    error = binary + ": " + error;
    return std::nullopt;
  }
  if (create) {
    if (!make_store(store, error)) return std::nullopt;
    // Only a shortcut: without it the next run reads the binary once more;
    // a record a crash leaves empty or torn is no record (recorded_digest).
    std::string ignored;
    storage::write_file_atomically(record, stamp + " " + *digest + "\n", ignored, false);
  }
  return project_location{store + "/" + *digest + ".tdb", project_location::origin::store, *digest};
}

std::optional<project_location> locate_project_by_digest(const std::string &sha256, const std::string &named,
                                                         bool create, std::string &error) {
  if (!named.empty()) return project_location{named, project_location::origin::named, sha256};
  const std::string store = store_or_error(error);
  if (store.empty() || (create && !make_store(store, error))) return std::nullopt;
  return project_location{store + "/" + sha256 + ".tdb", project_location::origin::store, sha256};
}

}  // namespace tessarin::app
