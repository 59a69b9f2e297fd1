// tessarin's analysis and plug-in run against `objdump -d`, each in a child
// process of its own so that its wall time and peak memory are its alone.
//   bench_analysis [ELF [PE]]   (default: found on the system)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "kernel/kernel.h"
#include "plugin/run_driver.h"

namespace fs = std::filesystem;
using namespace tessarin;

namespace {

class yes_sink : public kernel::ui_sink {
 public:
  void message(const std::string &) override {}
  void warning(const std::string &) override {}
  void show_wait_box(const std::string &) override {}
  void hide_wait_box() override {}
  bool ask_form(const kernel::form &) override { return true; }
};

struct child_result {
  double seconds = 0;
  double peak_mb = 0;
  bool ok = false;
};

// Runs body in a child; its exit status says whether it worked.
template <typename Body>
child_result in_child(Body &&body) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  child_result r;
  if (pid < 0) return r;
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_mb = usage.ru_maxrss / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

int analyze_and_run(const std::string &path) {
  std::string error;
  auto db = analysis::analyze_file(path, error);
  if (!db) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
    return 2;
  }
  yes_sink sink;
  kernel::set_ui(&sink);
  kernel::open_database(&*db);
  process_all_functions();
  kernel::close_database();
  return 0;
}

int objdump(const std::string &tool, const std::string &path) {
  int null = open("/dev/null", O_WRONLY);
  if (null < 0) return 1;
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  execlp(tool.c_str(), tool.c_str(), "-d", path.c_str(), static_cast<char *>(nullptr));
  return 127;
}

struct figures {
  child_result ours, theirs;
  double file_mb = 0;
};
std::map<std::string, figures> results;

void bench_ours(benchmark::State &state, std::string path) {
  auto &f = results[path];
  f.file_mb = fs::file_size(path) / (1024.0 * 1024.0);
  for (auto _ : state) {
    child_result r = in_child([&] { return analyze_and_run(path); });
    if (!r.ok) state.SkipWithError("analysis failed");
    state.SetIterationTime(r.seconds);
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
    for (auto &e : fs::directory_iterator(d, ec)) {
      std::string name = e.path().filename();
      if (name.find(".so") == std::string::npos || !e.is_regular_file(ec) || e.is_symlink(ec)) continue;
      if (e.file_size(ec) > best_size) {
        best_size = e.file_size(ec);
        best = e.path();
      }
    }
  }
  return best;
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
  benchmark::Initialize(&argc, argv);
  std::string elf = argc > 1 ? argv[1] : find_large_elf();
  std::string pe = argc > 2 ? argv[2] : find_pe32();
  struct target {
    std::string path, objdump;
  };
  std::vector<target> targets;
  if (!elf.empty()) targets.push_back({elf, "objdump"});
  if (!pe.empty()) targets.push_back({pe, "i686-w64-mingw32-objdump"});
  if (targets.empty()) {
    std::fprintf(stderr, "bench_analysis: no binary found to measure\n");
    return 1;
  }
  for (const auto &t : targets) {
    benchmark::RegisterBenchmark(("tessarin/" + fs::path(t.path).filename().string()).c_str(), bench_ours, t.path)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark(("objdump/" + fs::path(t.path).filename().string()).c_str(), bench_objdump, t.path, t.objdump)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-28s %9s %11s %12s %8s %10s %8s\n", "file", "size MB", "tessarin s", "objdump -d s", "speedup",
              "peak MB", "peak/size");
  for (const auto &t : targets) {
    const figures &f = results[t.path];
    std::printf("%-28s %9.1f %11.3f %12.3f %7.1fx %10.1f %7.2fx\n", fs::path(t.path).filename().c_str(), f.file_mb,
                f.ours.seconds, f.theirs.seconds, f.ours.seconds > 0 ? f.theirs.seconds / f.ours.seconds : 0.0,
                f.ours.peak_mb, f.ours.peak_mb / f.file_mb);
  }
  return 0;
}
