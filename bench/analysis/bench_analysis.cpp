// tessarin's analysis and plug-in run against `objdump -d`, each in a child
// process of its own so that its wall time and peak memory are its alone;
// then the commented database saved as a project file and loaded back, to
// weigh the file against the binary and the bytes it carries.
//   bench_analysis [ELF [PE]]   (default: found on the system)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "kernel/kernel.h"
#include "plugin/run_driver.h"
#include "storage/sqlite_db.h"

namespace fs = std::filesystem;
using namespace tessarin;

namespace {

// The defaults describe a child that never ran, and in_child returns them as they are when fork
// fails. Callers test ok before they trust the other two.
struct child_result {
  double seconds = 0;
  double peak_mb = 0;
  bool ok = false;
};

// Runs body in a child; its exit status says whether it worked.
template <typename Body>
child_result in_child(Body &&body) {
  // The clock starts before fork and stops after wait4 returns, so the time covers creating the
  // child, running it and its teardown at exit.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  // _exit skips the atexit handlers and leaves stdio unflushed. With a plain exit, output the
  // parent had buffered before the fork would be printed a second time by the child.
  if (pid == 0) _exit(body());
  child_result r;
  if (pid < 0) return r;
  int status = 0;
  struct rusage usage {};
  // wait4 gives the usage of this one child. getrusage with RUSAGE_CHILDREN would give the largest
  // peak among all children waited for so far, and a small run after a big one would show the big
  // one's memory.
  wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Linux counts ru_maxrss in KiB, so 204800 becomes 200 MiB.
  r.peak_mb = usage.ru_maxrss / 1024.0;
  // A child killed by a signal, as when memory runs out, has no exit status and counts as failed.
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// As in_child, and the child hands back n figures through a pipe. They fit in
// the pipe's buffer, so the child never waits for the parent to read.
template <typename Body>
child_result in_child_reporting(std::vector<double> &out, size_t n, Body &&body) {
  // The zeros are what the caller sees if the pipe cannot be made or the child dies before it
  // writes.
  out.assign(n, 0);
  int fds[2];
  if (pipe(fds) != 0) return {};
  child_result r = in_child([&] {
    close(fds[0]);
    std::vector<double> v(n, 0);
    int rc = body(v);
    ssize_t want = static_cast<ssize_t>(n * sizeof(double));
    // The figures are written even when body fails, and a short write turns success into failure.
    // For n = 2 that is one write of 16 bytes.
    if (write(fds[1], v.data(), want) != want) rc = 1;
    return rc;
  });
  // The parent's copy of the write end has to go before the read. While it stayed open, a child
  // that died without writing would leave read waiting forever; now read returns 0 and the result
  // is marked failed.
  close(fds[1]);
  ssize_t want = static_cast<ssize_t>(n * sizeof(double));
  if (read(fds[0], out.data(), want) != want) r.ok = false;
  close(fds[0]);
  return r;
}

// Runs in the child processes of the benchmarks, never in the parent. An empty result means the
// analysis failed and its error is already on stderr.
std::optional<database> analyzed_and_commented(const std::string &path) {
  std::string error;
  auto db = analysis::analyze_file(path, error);
  if (!db) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
    return db;
  }
  kernel::unattended_ui sink;
  {
    // The inner block ends the session before db is returned, and the sink, declared outside it,
    // outlives the session that points to it.
    kernel::session session(*db, &sink);
    process_all_functions();
  }
  return db;
}

// The result becomes the child's exit status, so 0 is success and anything else makes in_child
// report failure.
int analyze_and_run(const std::string &path) { return analyzed_and_commented(path) ? 0 : 2; }

// Summed as double because the figure travels through the pipe as one. Whole numbers stay exact up
// to 2^53, so bench_load may compare two of these sums with !=.
double segment_bytes(const database &db) {
  double total = 0;
  for (const auto &seg : db.segments) total += static_cast<double>(seg.size());
  return total;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Meant for a child only: execlp replaces the process and comes back only if the tool could not be
// started. The 127 returned then is the shell's status for a command not found.
int objdump(const std::string &tool, const std::string &path) {
  int null = open("/dev/null", O_WRONLY);
  if (null < 0) return 1;
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  execlp(tool.c_str(), tool.c_str(), "-d", path.c_str(), static_cast<char *>(nullptr));
  return 127;
}

// One binary's results, filled in by the four benchmarks and read by main for its tables. The
// saved flag lets bench_load run and admits the file to the second table; loaded fills that row's
// last two columns.
struct figures {
  child_result ours, theirs;
  double file_mb = 0;
  // The project file: sizes in bytes; save and load are the calls alone.
  double binary_bytes = 0, tdb_bytes = 0, segment_bytes = 0;
  double save_seconds = 0, load_seconds = 0;
  double load_peak_mb = 0;
  bool saved = false, loaded = false;
};
// Keyed by the binary's path. Only the parent's copy counts: what a child changes in its own is
// lost when it exits, which is why figures come back through the exit status, wait4 or the pipe.
std::map<std::string, figures> results;

// Removed by main once every benchmark has run.
fs::path tdb_dir;

// Saving and loading both get the name here, so bench_load opens what bench_save wrote:
// /usr/lib/libx.so gives libx.so.tdb in tdb_dir.
std::string tdb_path(const std::string &binary) {
  return tdb_dir / (fs::path(binary).filename().string() + ".tdb");
}

void bench_ours(benchmark::State &state, std::string path) {
  auto &f = results[path];
  f.file_mb = fs::file_size(path) / (1024.0 * 1024.0);
  for (auto _ : state) {
    child_result r = in_child([&] { return analyze_and_run(path); });
    if (!r.ok) state.SkipWithError("analysis failed");
    state.SetIterationTime(r.seconds);
    // Zero seconds means no run kept yet. The whole result is replaced, so the peak reported is
    // that of the fastest run, not the highest seen.
    if (f.ours.seconds == 0 || r.seconds < f.ours.seconds) f.ours = r;
  }
  state.counters["peak_MB"] = f.ours.peak_mb;
  state.counters["peak_per_file_size"] = f.ours.peak_mb / f.file_mb;
}

void bench_objdump(benchmark::State &state, std::string path, std::string tool) {
  auto &f = results[path];
  for (auto _ : state) {
    child_result r = in_child([&] { return objdump(tool, path); });
    if (!r.ok) state.SkipWithError("objdump failed");
    state.SetIterationTime(r.seconds);
    if (f.theirs.seconds == 0 || r.seconds < f.theirs.seconds) f.theirs = r;
  }
  state.counters["peak_MB"] = f.theirs.peak_mb;
}

// Analysis costs far more than a save, so one child analyses once and saves
// several times over the same file; the fastest save counts.
void bench_save(benchmark::State &state, std::string path) {
  constexpr int rounds = 3;
  auto &f = results[path];
  f.binary_bytes = static_cast<double>(fs::file_size(path));
  std::string out = tdb_path(path);
  for (auto _ : state) {
    std::vector<double> got;
    // v[0] carries the segments' bytes and v[1] the fastest save in seconds.
    child_result r = in_child_reporting(got, 2, [&](std::vector<double> &v) {
      auto db = analyzed_and_commented(path);
      if (!db) return 2;
      v[0] = segment_bytes(*db);
      for (int i = 0; i < rounds; ++i) {
        std::string error;
        auto start = std::chrono::steady_clock::now();
        if (!storage::save_sqlite(*db, out, error)) {
          std::fprintf(stderr, "%s\n", error.c_str());
          return 3;
        }
        double s = seconds_since(start);
        // The first round always sets the figure, since v starts at zero and no time would be
        // below it. Saves of 0.9, 0.7 and 0.8 s leave 0.7.
        if (i == 0 || s < v[1]) v[1] = s;
      }
      return 0;
    });
    if (!r.ok) {
      state.SkipWithError("save failed");
      break;
    }
    f.saved = true;
    f.segment_bytes = got[0];
    f.save_seconds = got[1];
    f.tdb_bytes = static_cast<double>(fs::file_size(out));
    // The child's own wall time, r.seconds, would include the analysis, so the save's time is
    // handed to the benchmark instead.
    state.SetIterationTime(f.save_seconds);
  }
  if (!f.saved) return;
  state.counters["tdb_MB"] = f.tdb_bytes / (1024.0 * 1024.0);
  // A project file of 30 MB for a binary of 100 MB with 50 MB of segments gives 0.2.
  state.counters["tdb_per_binary_and_bytes"] = f.tdb_bytes / (f.binary_bytes + f.segment_bytes);
}

// Each load in a fresh child, so its peak memory is the loaded database's.
void bench_load(benchmark::State &state, std::string path) {
  auto &f = results[path];
  std::string in = tdb_path(path);
  if (!f.saved) {
    state.SkipWithError("nothing saved to load");
    return;
  }
  for (auto _ : state) {
    std::vector<double> got;
    child_result r = in_child_reporting(got, 2, [&](std::vector<double> &v) {
      std::string error;
      auto start = std::chrono::steady_clock::now();
      auto db = storage::load_sqlite(in, error);
      // Taken before the check and before the segments are summed, so that only the load call is
      // timed.
      v[0] = seconds_since(start);
      if (!db) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
      }
      v[1] = segment_bytes(*db);
      return 0;
    });
    // A load that succeeds must also bring back as many segment bytes as bench_save counted, or
    // its time is not recorded.
    if (!r.ok || got[1] != f.segment_bytes) {
      state.SkipWithError(r.ok ? "loaded bytes differ from the saved ones" : "load failed");
      break;
    }
    state.SetIterationTime(got[0]);
    if (!f.loaded || got[0] < f.load_seconds) {
      f.load_seconds = got[0];
      f.load_peak_mb = r.peak_mb;
    }
    f.loaded = true;
  }
  if (f.loaded) state.counters["peak_MB"] = f.load_peak_mb;
}

// The largest x86-64 library: libLLVM-14 where it is installed.
std::string find_large_elf() {
  const char *dirs[] = {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"};
  for (const char *d : dirs) {
    fs::path preferred = fs::path(d) / "libLLVM-14.so.1";
    if (fs::is_regular_file(preferred)) return preferred;
  }
  std::string best;
  uintmax_t best_size = 0;
  for (const char *d : dirs) {
    std::error_code ec;
    // A directory that does not exist sets ec and gives an empty range, so the search goes on to
    // the next one.
    for (auto &e : fs::directory_iterator(d, ec)) {
      std::string name = e.path().filename();
      // The name is searched for .so anywhere, so that libx.so.1 counts too. Symlinks are passed
      // over in favour of the file they lead to.
      if (name.find(".so") == std::string::npos || !e.is_regular_file(ec) || e.is_symlink(ec)) continue;
      if (e.file_size(ec) > best_size) {
        best_size = e.file_size(ec);
        best = e.path();
      }
    }
  }
  return best;
}

// The objdump that reads an ELF file's processor: binutils' own for x86,
// the cross one for an ARM64 file (an arm64 libLLVM from Debian's arm64
// packages: apt-get download libllvm14:arm64, then dpkg -x).
std::string elf_objdump(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[20] = {};
  in.read(reinterpret_cast<char *>(header), sizeof header);
  // The ELF header keeps its machine number in the two bytes at offset 18, low byte first here: B7
  // 00 gives 183, ARM64. A file too short to hold them leaves zeros and gets the plain objdump.
  const unsigned machine = header[18] | header[19] << 8;
  return machine == 183 ? "aarch64-linux-gnu-objdump" : "objdump";
}

// The largest 32-bit PE the mingw-w64 packages ship.
std::string find_pe32() {
  const char *dirs[] = {"/usr/lib/gcc/i686-w64-mingw32", "/usr/i686-w64-mingw32/lib", "/usr/share/mingw-w64"};
  std::string best;
  uintmax_t best_size = 0;
  for (const char *d : dirs) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(d, ec), end; it != end; it.increment(ec)) {
      std::string ext = it->path().extension();
      if ((ext != ".dll" && ext != ".exe") || !it->is_regular_file(ec)) continue;
      if (it->file_size(ec) > best_size) {
        best_size = it->file_size(ec);
        best = it->path();
      }
    }
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  // Takes the library's own flags out of argv first, so that argv[1] and argv[2] are the paths.
  benchmark::Initialize(&argc, argv);
  std::string elf = argc > 1 ? argv[1] : find_large_elf();
  std::string pe = argc > 2 ? argv[2] : find_pe32();
  struct target {
    std::string path, objdump;
  };
  std::vector<target> targets;
  if (!elf.empty()) targets.push_back({elf, elf_objdump(elf)});
  if (!pe.empty()) targets.push_back({pe, "i686-w64-mingw32-objdump"});
  if (targets.empty()) {
    std::fprintf(stderr, "bench_analysis: no binary found to measure\n");
    return 1;
  }
  std::string dir_template = (fs::temp_directory_path() / "bench_analysis-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, hence the writable data().
  if (!mkdtemp(dir_template.data())) {
    std::perror("bench_analysis: cannot make a temporary directory");
    return 1;
  }
  tdb_dir = dir_template;
  for (const auto &t : targets) {
    benchmark::RegisterBenchmark(("tessarin/" + fs::path(t.path).filename().string()).c_str(), bench_ours, t.path)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark(("objdump/" + fs::path(t.path).filename().string()).c_str(), bench_objdump, t.path, t.objdump)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
    // Registered before the load of the same file, which needs the project file and the saved flag
    // this one leaves behind.
    benchmark::RegisterBenchmark(("save_sqlite/" + fs::path(t.path).filename().string()).c_str(), bench_save, t.path)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
    benchmark::RegisterBenchmark(("load_sqlite/" + fs::path(t.path).filename().string()).c_str(), bench_load, t.path)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // With ec, a directory that cannot be removed does not throw, and the tables below are still
  // printed.
  fs::remove_all(tdb_dir, ec);

  std::printf("\n%-28s %9s %11s %12s %8s %10s %8s\n", "file", "size MB", "tessarin s", "objdump -d s", "speedup",
              "peak MB", "peak/size");
  for (const auto &t : targets) {
    const figures &f = results[t.path];
    std::printf("%-28s %9.1f %11.3f %12.3f %7.1fx %10.1f %7.2fx\n", fs::path(t.path).filename().c_str(), f.file_mb,
                f.ours.seconds, f.theirs.seconds, f.ours.seconds > 0 ? f.theirs.seconds / f.ours.seconds : 0.0,
                f.ours.peak_mb, f.ours.peak_mb / f.file_mb);
  }

  constexpr double mb = 1024.0 * 1024.0;
  std::printf("\n%-28s %8s %10s %12s %14s %8s %8s %13s\n", "file", "tdb MB", "binary MB", "segments MB",
              "tdb/(bin+seg)", "save s", "load s", "load peak MB");
  for (const auto &t : targets) {
    const figures &f = results[t.path];
    // Without a save the sizes are zero and the ratio below would divide by zero.
    if (!f.saved) continue;
    std::printf("%-28s %8.1f %10.1f %12.1f %14.3f %8.3f ", fs::path(t.path).filename().c_str(), f.tdb_bytes / mb,
                f.binary_bytes / mb, f.segment_bytes / mb, f.tdb_bytes / (f.binary_bytes + f.segment_bytes),
                f.save_seconds);
    if (f.loaded)
      std::printf("%8.3f %13.1f\n", f.load_seconds, f.load_peak_mb);
    else
      std::printf("%8s %13s\n", "-", "-");
  }
  return 0;
}
