// The commands as users run them, each in a child process of its own whose
// wall time and peak memory (wait4's ru_maxrss) are its alone: the first
// `tessarin BINARY --yes` (analysis, run, save), the second (the project
// file up to date), `analyze` with its save, and `objdump -d` beside them in
// the same run; then the first run again on 1, 2, 4, 8 and every core.
// Prints markdown tables.
//   bench_commands [LARGE_ELF [PE32 [TINY]]]   (default: found on the system)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A run that could not be forked or waited for keeps the zeros and ok false. One that exited badly
// has ok false too, but with its time and peak filled in.
struct measured {
  double seconds = 0;
  double peak_mib = 0;
  bool ok = false;
};

// Runs argv with its output thrown away.
measured run(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  // The pointers borrow argv's strings, which outlive the call; execvp takes char *const[] and
  // does not write through them.
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  // Taken before the fork, so process creation and program loading count towards the time.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    // Returns only on failure. _exit then ends the child without flushing stdio buffers copied
    // from the parent, and the status 127 reaches the parent as ok false.
    execvp(args[0], args.data());
    _exit(127);
  }
  measured m;
  if (pid < 0) return m;
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Linux gives ru_maxrss in KiB: 524288 becomes 512 MiB.
  m.peak_mib = usage.ru_maxrss / 1024.0;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

// The fastest of n runs (their peak memory with it); prepare runs before each.
template <typename Prepare>
measured best_of(int n, const std::vector<std::string> &argv, Prepare &&prepare) {
  measured best;
  for (int i = 0; i < n; ++i) {
    prepare();
    measured m = run(argv);
    // One failure ends the series and is returned even after good runs, so the table marks it as
    // failed.
    if (!m.ok) return m;
    // The test of best.ok lets the first run in, since no time is below the initial 0. Runs of
    // 1.3, 1.1 and 1.2 s give 1.1 s with that run's own peak, not the lowest peak of the three.
    if (!best.ok || m.seconds < best.seconds) best = m;
  }
  return best;
}

// Returns an empty string when nothing matches, which callers take as "not found". Being a plain
// function pointer, wanted accepts only lambdas without captures.
std::string largest_in(const std::vector<std::string> &dirs, bool (*wanted)(const fs::path &), bool recursive) {
  std::string best;
  uintmax_t best_size = 0;
  auto consider = [&](const fs::directory_entry &e) {
    std::error_code ec;
    // is_regular_file follows links, so links need their own test; a library is then found under
    // its real name only.
    if (!wanted(e.path()) || !e.is_regular_file(ec) || e.is_symlink(ec)) return;
    if (e.file_size(ec) > best_size) {
      best_size = e.file_size(ec);
      best = e.path();
    }
  };
  for (const auto &d : dirs) {
    std::error_code ec;
    if (recursive) {
      // With an error code, a directory that is missing or cannot be opened yields the end
      // iterator, so it is passed over instead of throwing.
      for (fs::recursive_directory_iterator it(d, ec), end; it != end; it.increment(ec)) consider(*it);
    } else {
      for (fs::directory_iterator it(d, ec), end; it != end; it.increment(ec)) consider(*it);
    }
  }
  return best;
}

std::string find_large_elf() {
  for (const char *d : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
    // This library wins over any larger one, and may be a link, unlike the files largest_in
    // accepts.
    fs::path preferred = fs::path(d) / "libLLVM-14.so.1";
    if (fs::is_regular_file(preferred)) return preferred;
  }
  return largest_in({"/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"},
                    [](const fs::path &p) { return p.filename().string().find(".so") != std::string::npos; }, false);
}

// mingw's libstdc++-6.dll where it is installed, else the largest 32-bit PE.
std::string find_pe32() {
  std::string dll = largest_in({"/usr/lib/gcc/i686-w64-mingw32"},
                               [](const fs::path &p) { return p.filename() == "libstdc++-6.dll"; }, true);
  if (!dll.empty()) return dll;
  // The files are not opened: only the directories searched make the result a 32-bit one.
  return largest_in({"/usr/lib/gcc/i686-w64-mingw32", "/usr/i686-w64-mingw32", "/usr/lib/i386-linux-gnu/wine"},
                    [](const fs::path &p) { return p.extension() == ".dll" || p.extension() == ".exe"; }, true);
}

struct file_figures {
  std::string name;
  double mib = 0, tdb_bytes = 0, binary_bytes = 0;
  measured first, second, analyze, objdump;
};

// Gives 0 for a missing denominator, so a failed measurement prints as 0.00 and not as inf or nan.
double ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main(int argc, char **argv) {
  const std::string tessarin = TESSARIN_PROGRAM;
  std::vector<std::string> files = {argc > 1 ? argv[1] : find_large_elf(), argc > 2 ? argv[2] : find_pe32(),
                                    argc > 3 ? argv[3] : "/usr/bin/true"};
  std::string dir_template = (fs::temp_directory_path() / "bench_commands-XXXXXX").string();
  if (!mkdtemp(dir_template.data())) {
    std::perror("bench_commands: cannot make a temporary directory");
    return 1;
  }
  const fs::path dir = dir_template;
  // Project files go to a store of the benchmark's own, as a user's go to
  // theirs; emptied for a first run.
  const fs::path store = dir / "store";
  ::setenv("TESSARIN_HOME", store.c_str(), 1);
  auto stored_project = [&]() -> fs::path {
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(store, ec))
      if (e.path().extension() == ".tdb") return e.path();
    return {};
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  std::vector<file_figures> results;
  for (const auto &path : files) {
    if (path.empty() || !fs::is_regular_file(path)) continue;
    file_figures f;
    f.name = fs::path(path).filename();
    // A copy in a directory of ours, its project file in the store.
    const fs::path copy = dir / f.name;
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
    f.binary_bytes = static_cast<double>(fs::file_size(copy));
    f.mib = f.binary_bytes / (1024.0 * 1024.0);
    auto no_project = [&] { fs::remove_all(store); };
    no_project();
    auto keep = [] {};
    f.first = best_of(3, {tessarin, copy, "--yes"}, no_project);
    f.second = best_of(3, {tessarin, copy, "--yes"}, keep);
    if (const fs::path tdb = stored_project(); !tdb.empty()) f.tdb_bytes = static_cast<double>(fs::file_size(tdb));
    f.analyze = best_of(3, {tessarin, "analyze", copy, "--force", "-o", (dir / "analyzed.tdb").string()}, keep);
    // objdump's own tool for the PE's machine where one is installed.
    std::string tool = "objdump";
    if (path.find("i686-w64-mingw32") != std::string::npos || fs::path(path).extension() == ".dll")
      tool = "i686-w64-mingw32-objdump";
    f.objdump = best_of(1, {tool, "-d", copy}, keep);
    if (!f.objdump.ok && tool != "objdump") f.objdump = best_of(1, {"objdump", "-d", copy}, keep);
    results.push_back(f);
  }

  std::printf("Machine: %u cores.\n\n", cores);
  std::printf("| file | size | first run | second run | second / first | `analyze` with save | `objdump -d` | "
              "first run vs objdump | peak, first run | peak, `analyze` | project file |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto &f : results) {
    auto mark = [](const measured &m) { return m.ok ? "" : " (failed)"; };
    std::printf("| %s | %.2f MiB | %.3f s%s | %.3f s%s | %.2f | %.3f s%s | %.2f s%s | %.1fx faster | %.0f MiB (%.2fx) | "
                "%.0f MiB (%.2fx) | %.0f KiB (%.2fx) |\n",
                f.name.c_str(), f.mib, f.first.seconds, mark(f.first), f.second.seconds, mark(f.second),
                ratio(f.second.seconds, f.first.seconds), f.analyze.seconds, mark(f.analyze), f.objdump.seconds,
                mark(f.objdump), ratio(f.objdump.seconds, f.first.seconds), f.first.peak_mib,
                ratio(f.first.peak_mib, f.mib), f.analyze.peak_mib, ratio(f.analyze.peak_mib, f.mib),
                f.tdb_bytes / 1024.0, ratio(f.tdb_bytes, f.binary_bytes));
  }

  if (!results.empty()) {
    const file_figures &large = results.front();
    const fs::path copy = dir / large.name;
    std::printf("\nFirst run of %s by threads:\n\n| threads | first run | speed-up | vs `objdump -d` |\n|---|---|---|---|\n",
                large.name.c_str());
    std::vector<unsigned> counts;
    for (unsigned n : {1u, 2u, 4u, 8u})
      if (n < cores) counts.push_back(n);
    counts.push_back(cores);
    double single = 0;
    for (unsigned n : counts) {
      measured m = best_of(3, {tessarin, copy, "--yes", "--threads", std::to_string(n)}, [&] { fs::remove_all(store); });
      if (n == 1) single = m.seconds;
      std::printf("| %u | %.3f s%s | %.2fx | %.1fx faster |\n", n, m.seconds, m.ok ? "" : " (failed)",
                  ratio(single, m.seconds), ratio(large.objdump.seconds, m.seconds));
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
