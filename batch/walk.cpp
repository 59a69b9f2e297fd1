/*
 * Walks the given roots, picks out binaries by their first bytes, and later reads, hashes or
 * assigns to a shard what it found. walk registers the roots, then drains a stack of pending
 * directories that gathers regular files; only then are their first bytes read, in parallel, and
 * the results merged, sorted and stripped of repeated paths. content_bytes and content_sha256 open
 * a candidate's file again, so it may have changed since the walk. parse_shard establishes the
 * range that in_shard relies on.
 */
#include "batch/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "common/file_digest.h"
#include "common/input_file.h"
#include "common/threads.h"

namespace tessarin::batch {
namespace {

// n is the number of bytes read, so each test checks it before touching m. For a universal file
// the big-endian slice count must be 1 to 32: a count of 0 wraps round in m[7] - 1u and fails, and
// a Java class file of major version 52 gives 51 and fails too.
bool is_binary_magic(const unsigned char *m, ssize_t n) {
  if (n >= 4 && m[0] == 0x7F && m[1] == 'E' && m[2] == 'L' && m[3] == 'F') return true;
  if (n >= 4 && std::memcmp(m, "!<ar", 4) == 0) return true;  // a static library, analysed as one binary
  if (n >= 4 && std::memcmp(m, "\xCF\xFA\xED\xFE", 4) == 0) return true;  // 64-bit Mach-O
  // A universal file, whose slices are binaries of their own; a Java class
  // file shares its magic, but a version far above any slice count follows.
  if (n >= 8 && (std::memcmp(m, "\xCA\xFE\xBA\xBE", 4) == 0 || std::memcmp(m, "\xCA\xFE\xBA\xBF", 4) == 0))
    return m[4] == 0 && m[5] == 0 && m[6] == 0 && m[7] - 1u < 32u;
  return n >= 2 && m[0] == 'M' && m[1] == 'Z';
}

// Resolves links and dot components; an empty result means the path does not resolve. realpath
// allocates the buffer here, hence the free.
std::string real_path(const std::string &path) {
  char *r = ::realpath(path.c_str(), nullptr);
  if (!r) return {};
  std::string out(r);
  std::free(r);
  return out;
}

// Used once: root for each root, then run. The result goes into the caller's walk_result, which
// must outlive the walker.
class walker {
 public:
  explicit walker(walk_result &out) : out_(out) {}

  void root(const std::string &given) {
    std::string real = real_path(given);
    struct stat st {};
    if (real.empty() || ::stat(real.c_str(), &st) != 0) {
      out_.missing_roots.push_back(given);
      return;
    }
    // The resolved form is kept for comparing link targets, while entries keep the path as given.
    // A root that is a file is registered too, so a link to it is followed.
    roots_.push_back(real);
    if (S_ISDIR(st.st_mode)) {
      pending_.push_back({given, given, ""});
    } else {
      // The name after the last slash stands as the relative path: lib/a.so gives a.so.
      size_t slash = given.find_last_of('/');
      file(given, slash == std::string::npos ? given : given.substr(slash + 1), st);
    }
  }

  void run() {
    while (!pending_.empty()) {
      // Taken off the stack before the call, because directory pushes onto pending_ and could move
      // its elements.
      entry e = std::move(pending_.back());
      pending_.pop_back();
      directory(e);
    }
    read_magic();
  }

 private:
  struct entry {
    std::string root, path, relative;
  };

  // Both sides must be resolved paths. The character after the prefix must be a slash: with root
  // /data/lib, /data/lib/x is inside but /data/lib64 is not. The root / already ends in its slash,
  // so it is matched apart.
  bool inside_roots(const std::string &real) const {
    for (const std::string &r : roots_)
      if (real == r || (real.size() > r.size() && real.compare(0, r.size(), r) == 0 &&
                        (r == "/" || real[r.size()] == '/')))
        return true;
    return false;
  }

  // The regular files' first bytes, read on several threads: most of a
  // walk over a system's directories is opening its files one by one.
  void read_magic() {
    enum class kind : unsigned char { binary, other, unreadable };
    // One slot per file: each job writes only the slots of its own block, so the threads need no
    // lock.
    std::vector<kind> kinds(regular_.size());
    std::vector<std::string> reasons(regular_.size());
    constexpr size_t block = 64;
    const unsigned threads = regular_.size() > 256 ? worker_threads(8) : 1;
    // The number of blocks is rounded up: 300 files make 5 blocks, the last covering indexes 256
    // to 299.
    for_each_job((regular_.size() + block - 1) / block, threads, [&](size_t b, unsigned) {
      for (size_t j = b * block; j < std::min((b + 1) * block, regular_.size()); ++j) {
        // A file swapped for a FIFO or a device after the stat is refused
        // as it is opened: it cannot hang the walk.
        input_file file;
        std::string why;
        if (file.open(regular_[j].path, why) != input_file::failure::none) {
          kinds[j] = kind::unreadable;
          reasons[j] = std::string("cannot read: ") + std::strerror(errno);
          continue;
        }
        unsigned char magic[8];
        ssize_t n = file.read_fully(magic, sizeof magic, 0);
        if (n < 0) reasons[j] = std::string("cannot read: ") + std::strerror(errno);
        kinds[j] = n < 0 ? kind::unreadable : is_binary_magic(magic, n) ? kind::binary : kind::other;
      }
    });
    // out_ is touched only after the jobs, in index order, so its counters and lists need no
    // locking.
    for (size_t i = 0; i < regular_.size(); ++i) {
      if (kinds[i] == kind::binary) out_.binaries.push_back(std::move(regular_[i]));
      else if (kinds[i] == kind::other) ++out_.other_files;
      else unreadable(regular_[i].path, regular_[i].relative, reasons[i]);
    }
    regular_.clear();
  }

  void file(const std::string &path, const std::string &relative, const struct stat &st) {
    if (!S_ISREG(st.st_mode)) {
      ++out_.other_files;
      return;
    }
    // For a followed link, st describes the target, so size, device and inode are the target's
    // while the path stays the link's. That is how two paths of one file can be recognised later.
    regular_.push_back({path, relative, static_cast<uint64_t>(st.st_size), {}, static_cast<uint64_t>(st.st_dev),
                        static_cast<uint64_t>(st.st_ino), {}, 0});
  }

  void directory(const entry &e) {
    struct stat st {};
    if (::stat(e.path.c_str(), &st) != 0) {
      unreadable(e.path, e.relative, std::string("cannot read: ") + std::strerror(errno));
      return;
    }
    // A directory reached again, through a link or overlapping roots, is dropped silently. This
    // also ends link cycles; its files keep the path by which it was first reached.
    if (!visited_.insert({st.st_dev, st.st_ino}).second) return;
    DIR *dir = ::opendir(e.path.c_str());
    if (!dir) {
      unreadable(e.path, e.relative, std::string("cannot read: ") + std::strerror(errno));
      return;
    }
    std::vector<std::string> names;
    while (dirent *d = ::readdir(dir)) {
      if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
      names.emplace_back(d->d_name);
    }
    for (const std::string &name : names) {
      // A root of / must not yield a path starting with two slashes.
      std::string path = e.path == "/" ? "/" + name : e.path + "/" + name;
      std::string relative = e.relative.empty() ? name : e.relative + "/" + name;
      struct stat lst {};
      // From the open directory: the whole path looked up again for each
      // entry was most of the walk.
      if (::fstatat(::dirfd(dir), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
        unreadable(path, relative, std::string("cannot read: ") + std::strerror(errno));
        continue;
      }
      if (S_ISLNK(lst.st_mode)) {
        std::string real = real_path(path);
        struct stat target {};
        // A dangling link, a loop, or a way out of the roots: not followed.
        if (real.empty() || !inside_roots(real) || ::stat(path.c_str(), &target) != 0) {
          ++out_.other_files;
          continue;
        }
        // From here the link is treated as what it points to: a directory is queued, a file
        // recorded, both under the link's path.
        lst = target;
      }
      if (S_ISDIR(lst.st_mode)) {
        pending_.push_back({e.root, path, relative});
      } else {
        file(path, relative, lst);
      }
    }
    ::closedir(dir);
  }

  void unreadable(const std::string &path, const std::string &relative, const std::string &reason) {
    ++out_.unreadable;
    out_.unreadable_files.push_back({path, relative, reason});
  }

  walk_result &out_;
  std::vector<std::string> roots_;
  std::vector<entry> pending_;
  std::vector<candidate> regular_;  // their magic still to be read
  // Device and inode together, since an inode number is unique only within its filesystem.
  std::set<std::pair<dev_t, ino_t>> visited_;
};

// Spelled out rather than left to std::hash, whose values may differ between libraries: machines
// sharing a batch must agree on every file's shard. The multiplication wraps modulo 2^64 by
// design.
uint64_t fnv1a(const std::string &s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The whole text must be decimal digits that fit 32 bits. A sign, a space, an empty string, an
// overflow or a tail as in 12x gives nullopt.
std::optional<uint32_t> number(std::string_view s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

walk_result walk(const std::vector<std::string> &roots) {
  walk_result out;
  walker w(out);
  // Every root is known before any is walked, so a link from one root into
  // another is followed whatever the order.
  for (const std::string &r : roots) w.root(r);
  w.run();
  std::sort(out.binaries.begin(), out.binaries.end(),
            [](const candidate &a, const candidate &b) { return a.path < b.path; });
  std::sort(out.unreadable_files.begin(), out.unreadable_files.end(),
            [](const unreadable_entry &a, const unreadable_entry &b) { return a.path < b.path; });
  // unique drops only neighbours, so the sort must come first. A path repeats when a file is given
  // as a root twice, or as a root and below another. Different paths to one file all stay.
  out.binaries.erase(std::unique(out.binaries.begin(), out.binaries.end(),
                                 [](const candidate &a, const candidate &b) { return a.path == b.path; }),
                     out.binaries.end());
  return out;
}

std::optional<std::vector<uint8_t>> content_bytes(const candidate &c, std::string &error) {
  input_file file;
  if (file.open(c.path, error) != input_file::failure::none) {
    error = c.path + ": " + error;
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(c.size);
  const ssize_t n = file.read_fully(bytes.data(), bytes.size(), c.offset);
  // A short read counts as failure: the file may have shrunk since the walk, and part of a slice
  // must not pass for the whole.
  if (n < 0 || static_cast<uint64_t>(n) != c.size) {
    error = c.shown() + (c.member.empty() ? ": cannot read the slice" : ": cannot read the member");
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::string> content_sha256(const candidate &c, std::string &error) {
  // A whole file needs neither size nor offset; only a slice or a member is loaded into memory to
  // be hashed.
  if (c.slice.empty() && c.member.empty()) return sha256_file(c.path, error);
  auto bytes = content_bytes(c, error);
  if (!bytes) return std::nullopt;
  return sha256_hex(bytes->data(), bytes->size());
}

// The count must not be 0, which parse_shard ensures. A hash of 10 with a count of 4 falls in
// shard 2.
bool in_shard(const candidate &c, const shard &s) { return fnv1a(c.relative) % s.count == s.index; }

std::optional<shard> parse_shard(const std::string &text, env_fn env, std::string &error) {
  std::string_view t(text);
  // An unset variable and one that is not a number look the same to the callers: nullopt.
  auto from_env = [&](const char *name) -> std::optional<uint32_t> {
    const char *v = env(name);
    return v ? number(v) : std::nullopt;
  };
  shard s;
  if (t == "auto") {
    auto id = from_env("SLURM_ARRAY_TASK_ID");
    auto count = from_env("SLURM_ARRAY_TASK_COUNT");
    if (!id || !count) {
      error = env("JOB_COMPLETION_INDEX")
                  ? "--shard auto: a Kubernetes Indexed Job gives no count; use --shard auto/N"
                  : "--shard auto: SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT are not set (not a job array?)";
      return std::nullopt;
    }
    // Arrays may start anywhere (--array=1-4): the index counts from the first.
    uint32_t first = from_env("SLURM_ARRAY_TASK_MIN").value_or(0);
    // Checked before the subtraction, which is unsigned and would wrap to a huge index.
    if (*id < first) {
      error = "--shard auto: SLURM_ARRAY_TASK_ID is below SLURM_ARRAY_TASK_MIN";
      return std::nullopt;
    }
    // With tasks 1 to 4, task 3 becomes index 2 of 4.
    s = {*id - first, *count};
  } else if (t.starts_with("auto/")) {
    auto count = number(t.substr(5));
    auto index = from_env("JOB_COMPLETION_INDEX");
    if (!count) {
      error = "--shard " + text + ": expected auto/N with a count N";
      return std::nullopt;
    }
    if (!index) {
      error = "--shard " + text + ": JOB_COMPLETION_INDEX is not set (not an Indexed Job?)";
      return std::nullopt;
    }
    s = {*index, *count};
  } else {
    // Split at the first slash, so 1/2/3 fails: 2/3 is not a number.
    size_t slash = t.find('/');
    auto index = slash == std::string_view::npos ? std::nullopt : number(t.substr(0, slash));
    auto count = slash == std::string_view::npos ? std::nullopt : number(t.substr(slash + 1));
    if (!index || !count) {
      error = "--shard " + text + ": expected K/N (0 <= K < N), auto or auto/N";
      return std::nullopt;
    }
    s = {*index, *count};
  }
  // One check for all three forms. It keeps a zero count away from the modulo in in_shard, and
  // rejects 3/3, as indexes start at 0.
  if (s.count == 0 || s.index >= s.count) {
    error = "--shard: part " + std::to_string(s.index) + " of " + std::to_string(s.count) +
            " does not exist (0 <= K < N)";
    return std::nullopt;
  }
  return s;
}

}  // namespace tessarin::batch
