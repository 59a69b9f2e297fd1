/*
 * Takes a command from the path it was given to an opened database, and for most uses on through a
 * plug-in run to a saved one. The option helpers bind a caller's variables; open_run_and_save then
 * checks the input, finds the project, locks the save target, opens or analyses, runs the plug-in
 * and saves, in that order, so that a target it cannot write fails before the run. open_existing
 * stops after opening. Failures travel as text in an error string, which open_run_and_save reports
 * itself and the other functions leave to their caller.
 */
#include "app/command_support.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <vector>

#include <unistd.h>

#include "analysis/analyze.h"
#include "app/command.h"
#include "app/execute_plugin.h"
#include "app/interrupt_exit.h"
#include "app/plugin_module.h"
#include "app/project_store.h"
#include "common/file_digest.h"
#include "console/console_ui.h"
#include "common/text.h"

namespace tessarin::app {

void analysis_bar::analysing(const std::string &binary) {
  bar_.start("analysing " + one_line(std::filesystem::path(binary).filename().string()));
}

void analysis_bar::outdated(const std::string &project_path) {
  std::fprintf(stderr, "%s: written by an older Tessarin; analysing the binary again\n",
               one_line(project_path).c_str());
}

void analysis_bar::note(const std::string &binary, const std::string &line) {
  std::fprintf(stderr, "%s: %s\n", one_line(binary).c_str(), one_line(line).c_str());
}

// As with the other option helpers here, CLI11 keeps a reference to the variable and writes it
// while parsing, so it must outlive sub.
void add_project_option(CLI::App &sub, std::string &project) {
  sub.add_option("--db", project,
                 "A binary's project file (default: BINARY.tdb beside it if there is one, else the "
                 "per-user store; `tessarin where BINARY` tells)")
      ->type_name("PROJECT");
}

void add_threads_option(CLI::App &sub, unsigned &threads) {
  // The range check refuses 0 at parsing; without the option, the caller's initial value stands.
  sub.add_option("--threads", threads, "Analyse a binary on N threads (default: every core)")
      ->type_name("N")
      ->check(CLI::Range(1u, 1024u));
}

// A null list_strings gives the plain form, where --strings must have a value. Otherwise the value
// is optional, and the bare option sets *list_strings instead of choosing what the analysis finds.
void add_strings_option(CLI::App &sub, bool &utf16_strings, bool *list_strings) {
  if (!list_strings) {
    sub.add_option_function<std::string>(
           "--strings", [&utf16_strings](const std::string &kinds) { utf16_strings = kinds == "all"; },
           "Strings a binary's analysis finds: c, 8-bit text only (ASCII and UTF-8); all, UTF-16 and UTF-32 "
           "too (the default)")
        ->type_name("c|all")
        ->check(CLI::IsMember({"c", "all"}));
    return;
  }
  // Alone, the listing's flag; with c or all, the analysis's choice as elsewhere.
  sub.add_option_function<std::vector<std::string>>(
         "--strings",
         [&utf16_strings, list_strings](const std::vector<std::string> &kinds) {
           // The bare option may arrive as no value or as one empty value; both mean the listing,
           // and leave utf16_strings as it was.
           if (kinds.empty() || kinds.front().empty()) {
             *list_strings = true;
           } else {
             utf16_strings = kinds.front() == "all";
           }
         },
         "Alone: list each function's whole strings under it. With c or all: the strings a binary's analysis "
         "finds: c, 8-bit text only (ASCII and UTF-8); all, UTF-16 and UTF-32 too (the default)")
      ->type_name("[c|all]")
      ->expected(0, 1)
      ->check(CLI::Validator(
          [](std::string &value) -> std::string {
            // Since the value is optional, `show --strings prog` hands prog to the option and not
            // to DB. It is refused here, and the message says to put the file first. The empty
            // value must pass, being the bare option.
            if (value.empty() || value == "c" || value == "all") return {};
            return "c or all, or nothing to list the strings (then after the file: `show FILE --strings`), not " +
                   one_line(value);
          },
          "[c|all]"));
}

// options.list_strings has to be set before this call: the pointer is read here to pick the form
// of --strings, and setting it later changes nothing.
void add_open_and_run_options(CLI::App &sub, open_and_run_options &options) {
  add_project_option(sub, options.project);
  add_run_options(sub, options.run, run_host::native);
  add_threads_option(sub, options.threads);
  add_strings_option(sub, options.utf16_strings, options.list_strings);
  sub.add_flag("--force", options.replace_other, "Replace a project file made from another binary");
  add_quiet_option(sub, options.quiet);
  add_arch_option(sub, options.arch);
}

void add_arch_option(CLI::App &sub, std::string &arch) {
  sub.add_option("--arch", arch,
                 "The slice of a universal Mach-O binary to read (x86_64, arm64, ...; default: every slice, "
                 "each into a project file of its own, NAME.ARCH.tdb), or the architecture any other binary "
                 "must be for")
      ->type_name("NAME");
}

// The result has at least one entry, so a caller can loop over it. A file of x86_64 and arm64
// slices with no --arch gives both names; a plain binary, a database or standard input gives the
// one entry arch, which may be empty for no choice made.
std::vector<std::string> slices_to_open(const std::string &path, const std::string &arch) {
  if (!arch.empty() || path == "-" || detect_kind(path) != database_kind::binary) return {arch};
  std::vector<std::string> slices;
  for (const analysis::universal_slice &s : analysis::universal_slices(path)) slices.push_back(s.name);
  // A universal file with a single slice is treated like a plain binary, its slice left unnamed.
  if (slices.size() < 2) return {arch};
  return slices;
}

// Refuses what does not come down to one slice: several slices with no arch, or an arch the
// universal file lacks. A path without slices passes even when arch is given, so true does not
// mean that arch was matched.
bool one_slice(const std::string &path, const std::string &arch, std::string &error) {
  std::vector<std::string> slices;
  // Standard input is not looked into: its bytes have not been copied to a file yet.
  if (path != "-" && detect_kind(path) == database_kind::binary)
    for (const analysis::universal_slice &s : analysis::universal_slices(path)) slices.push_back(s.name);
  std::string names;
  for (const std::string &s : slices) names += (names.empty() ? "" : ", ") + s;
  if (arch.empty() && slices.size() > 1) {
    error = path + ": a universal file of " + names + ": --arch NAME picks one";
    return false;
  }
  if (!arch.empty() && !slices.empty() && std::find(slices.begin(), slices.end(), arch) == slices.end()) {
    error = path + ": no " + arch + " slice: the universal file holds " + names;
    return false;
  }
  return true;
}

void add_quiet_option(CLI::App &sub, bool &quiet) {
  sub.add_flag("-q,--quiet", quiet,
               "No dialog, wait box or progress line (the dialog needs --yes then); run keeps the "
               "plug-in's messages on standard output, show leaves them out");
}

// path_ is empty until the temporary file exists. The copy is removed after a failed read too, and
// whoever uses its path must be done before this object goes.
standard_input_binary::~standard_input_binary() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

// Copies standard input to a temporary file, then works out its digest and kind from the copy.
// Call fill only after this returned true: path_ is set early, but sha256_ not until every check
// has passed.
bool standard_input_binary::read(std::string &error, const std::function<void(const std::string &)> &made) {
  const char *tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessarin-stdin-XXXXXX";
  // mkstemp writes the chosen name over the X's, so name holds the real path afterwards.
  int fd = ::mkstemp(name.data());
  if (fd < 0) {
    error = "standard input: cannot make a temporary copy (" + name + "): " + std::strerror(errno);
    return false;
  }
  path_ = name;
  // Told before the first byte is copied, so that an interrupt during a long read can still remove
  // the file.
  if (made) made(path_);
  std::vector<char> buffer(size_t{1} << 20);
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::string("standard input: cannot read: ") + std::strerror(errno);
      ::close(fd);
      return false;
    }
    // A write may take less than it was given: if 65536 of 1048576 bytes go out, the next turn
    // starts at offset 65536. An interrupted write is tried again from the same place.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        error = "standard input: cannot copy it to " + path_ + ": " + std::strerror(errno);
        ::close(fd);
        return false;
      }
      done += w;
    }
  }
  // Some file systems report a failed write as late as close, so the copy counts as complete only
  // once this succeeds.
  if (::close(fd) != 0) {
    error = "standard input: cannot copy it to " + path_ + ": " + std::strerror(errno);
    return false;
  }
  auto digest = sha256_file(path_, error);
  if (!digest) {
    error = "standard input: " + error;
    return false;
  }
  if (detect_kind(path_) != database_kind::binary) {
    error = "standard input: holds a database, not a binary; name the database's file instead";
    return false;
  }
  sha256_ = *digest;
  return true;
}

// The request gets the copy's path but the name "stdin", so the temporary name is not given as the
// source's.
void standard_input_binary::fill(open_request &request) const {
  request.path = path_;
  request.sha256 = sha256_;
  request.source_name = "stdin";
}

namespace {

// A terminal that takes no progress line, for a console whose text is held
// back: a bar shown late is noise.
class without_bars final : public console::terminal {
 public:
  explicit without_bars(console::terminal &t) : t_(t) {}
  bool input_is_terminal() const override { return t_.input_is_terminal(); }
  // The one answer that is not passed on from the wrapped terminal; the rest, interrupts included,
  // still reach it.
  bool error_is_terminal() const override { return false; }
  bool output_is_terminal() const override { return t_.output_is_terminal(); }
  int columns() const override { return t_.columns(); }
  read_result read_line(std::string &line) override { return t_.read_line(line); }
  void catch_interrupt(bool on) override { t_.catch_interrupt(on); }
  bool interrupted() const override { return t_.interrupted(); }

 private:
  console::terminal &t_;
};

// A stream into memory.
class memory_stream {
 public:
  memory_stream() : file_(open_memstream(&data_, &size_)) {}
  // Closing comes first, because fclose still flushes into the buffer; the buffer is the caller's
  // to free once the stream is closed.
  ~memory_stream() {
    if (file_) std::fclose(file_);
    std::free(data_);
  }
  // A copy would close the stream and free the buffer a second time.
  memory_stream(const memory_stream &) = delete;
  memory_stream &operator=(const memory_stream &) = delete;
  std::FILE *file() const { return file_; }
  std::string text() {
    // open_memstream brings data_ and size_ up to date on a flush or a close, so without this the
    // text could be stale. The stream must have opened: check file() before calling.
    std::fflush(file_);
    return std::string(data_ ? data_ : "", size_);
  }

 private:
  // These two must stay declared before file_: members are initialised in this order, and
  // open_memstream is given their addresses, so later initialisers would wipe what it stored.
  char *data_ = nullptr;
  size_t size_ = 0;
  std::FILE *file_;
};

bool run_plugin_over(opened_database &opened, const run_options &options, bool quiet, console::terminal &term,
                     std::FILE *messages, std::FILE *boxes, std::string &error) {
  std::string plugin = plugin_path_or_default(options.plugin, error);
  // An empty path is the failure signal, with the reason already in error.
  if (plugin.empty()) return false;
  auto loader = make_system_loader();
  auto module = load_plugin(*loader, plugin, error);
  if (!module) return false;

  console::console_options console_options;
  console_options.assume_yes = options.yes;
  console_options.quiet = quiet;
  console_options.break_after = options.break_after();
  console::console_ui ui(term, console_options, messages, boxes);
  return execute_plugin(opened.db, std::move(module), ui, error);
}

}  // namespace

// Returns the database after a successful save, or when there was nothing to save; otherwise
// reports the error and returns nothing. outcome and while_saving may be left out, but without
// outcome no text is held back, as there would be nowhere to return it.
std::optional<opened_database> open_run_and_save(const std::string &path,
                                                 const open_and_run_options &options,
                                                 console::terminal &term, std::FILE *messages,
                                                 const std::string &output, run_outcome *outcome,
                                                 bool hold_when_reused,
                                                 const std::function<void(const database &)> &while_saving) {
  analysis_bar progress(term, options.quiet);
  std::string error;
  // Until the run, whatever was done is only in memory.
  interrupt_exit until_run("interrupted; nothing saved");
  open_request request = options.request(path);
  // Lives to the end of the function, so the temporary copy is there for the analysis and is
  // removed on every return.
  standard_input_binary piped;
  const bool from_stdin = path == "-";
  bool ready = one_slice(path, options.arch, error) && (from_stdin ? piped.read(error, [&](const std::string &copy) { until_run.remove_on_exit(copy); })
                          : check_input_file(path, error));
  if (ready && from_stdin) piped.fill(request);
  // A binary met for the first time is found in the store by its digest:
  // the analysis begins beside the read that works it out, and is dropped
  // should that name a project file to reuse.
  std::optional<early_analysis> early;
  if (ready && !from_stdin && request.project_path.empty() && request.sha256.empty() &&
      detect_kind(path) == database_kind::binary && locating_needs_digest(path, "")) {
    // request keeps a pointer to this object, which is why early is declared outside the block.
    early.emplace(request);
    request.early = &*early;
  }
  ready = ready && resolve_project(request, output.empty(), error);
  // A file the save could not replace fails before the run, not after it.
  std::optional<locked_target> target;
  // The advice on --db below is for a target that fails this check; a lock that cannot be had
  // leaves its own message alone.
  if (ready && storage::check_replaceable(save_path(request, output), error)) {
    // target lives until the function returns, so the lock covers the opening, the run and the
    // save.
    target = lock_save_target(request, output, !options.run.no_wait, error);
  } else if (ready && output.empty() && !request.project_path.empty()) {
    // A binary's project file that cannot be written: say how to put it elsewhere.
    error += "; --db PROJECT names another place for it";
  }
  if (target) {
    until_run.remove_on_exit(target->lock.lock_file());
    auto opened = open_database_file(request, &progress, error);
    if (opened) {
      // Disarmed before the next line, so that the message "nothing saved" no longer answers an
      // interrupt once the run has the terminal.
      until_run.disarm();
      console::interrupt_scope interrupts(term);
      // A project file that a run leaves as it found it is not written again.
      const bool reused = output.empty() && opened->kind != database_kind::json && !opened->analysed;
      // Taken before the run and compared after it: 12 before and 12 after means the run changed
      // nothing and a reused project is not written; 13 means a save.
      const uint64_t changes = opened->db.changes;
      std::optional<memory_stream> held;
      if (hold_when_reused && reused && outcome) held.emplace();
      // If the memory stream could not be opened, the run shows its text directly instead.
      if (held && !held->file()) held.reset();
      without_bars barless(term);
      auto saving = save_ahead(*opened, output, &target->identity);
      // Boxes and messages share the one stream, so the held text keeps the order they were
      // written in.
      const bool ran = held ? run_plugin_over(*opened, options.run, options.quiet, barless, held->file(),
                                              held->file(), error)
                            : run_plugin_over(*opened, options.run, options.quiet, term, messages, stderr, error);
      // Taken whether or not the run succeeded: after a failure, the end of this function writes
      // it out.
      if (held) outcome->held = held->text();
      if (ran) {
        const bool unchanged = reused && opened->db.changes == changes;
        // Not called when the save is skipped or goes through save_database, so a caller cannot
        // count on it; show prints its listing afterwards if none was made here.
        auto meanwhile = [&] {
          if (while_saving) while_saving(opened->db);
        };
        const bool saved = unchanged || (saving ? saving->finish(error, meanwhile)
                                                : save_database(*opened, output, error, &target->identity));
        if (saved) {
          // saved is false for a project left as it was, which is how show knows to say there was
          // nothing to do. project_path is filled just for a binary saved without an output name.
          if (outcome) {
            outcome->saved = !unchanged;
            outcome->project_path = output.empty() && opened->kind == database_kind::binary ? opened->project_path : "";
          }
          // The path was that of the temporary copy, which is removed on return, so the caller
          // gets back the "-" it passed.
          if (from_stdin) opened->path = "-";
          return opened;
        }
      }
    }
  }
  // What a failed run wrote is not held back.
  if (outcome && outcome->held) write_to_stderr(*outcome->held);
  report_error(error);
  return std::nullopt;
}

void write_to_stderr(const std::string &text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The vector is allocated once and never deleted, so the databases moved into it are not destroyed
// even at exit.
void keep_until_exit(opened_database &&opened) {
  static auto *kept = new std::vector<opened_database>;
  kept->push_back(std::move(opened));
}

// Runs no plug-in, takes no lock and saves nothing. existing_only is set in the request, and the
// error is left for the caller to report.
std::optional<opened_database> open_existing(const std::string &path, const std::string &project,
                                             std::string &error, const std::string &arch) {
  if (!one_slice(path, arch, error)) return std::nullopt;
  open_request request{.path = path, .project_path = project, .existing_only = true, .slice = arch};
  standard_input_binary piped;
  if (path == "-") {
    if (!piped.read(error)) return std::nullopt;
    piped.fill(request);
  } else if (!check_input_file(path, error)) {
    return std::nullopt;
  }
  if (!resolve_project(request, false, error)) return std::nullopt;
  // With no progress object, the opening shows no bar or notes.
  return open_database_file(request, nullptr, error);
}

}  // namespace tessarin::app
