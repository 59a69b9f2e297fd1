#include "app/database_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

#include "analysis/analyze.h"
#include "app/program.h"
#include "app/project_store.h"
#include "common/file_digest.h"
#include "common/hex.h"
#include "common/input_file.h"
#include "common/threads.h"
#include "storage/json_db.h"
#include "storage/sqlite_db.h"

namespace tessarin::app {
namespace fs = std::filesystem;

database_kind detect_kind(const std::string &path) {
  if (storage::looks_like_sqlite_database(path)) return database_kind::sqlite;
  if (fs::path(path).extension() == ".json") return database_kind::json;
  input_file in;
  std::string why;
  char buf[64] = {};
  ssize_t got = in.open(path, why) == input_file::failure::none ? in.read_fully(buf, sizeof buf, 0) : 0;
  size_t n = got > 0 ? static_cast<size_t>(got) : 0;
  size_t i = 0;
  if (n >= 3 && std::memcmp(buf, "\xEF\xBB\xBF", 3) == 0) i = 3;
  while (i < n && (buf[i] == ' ' || buf[i] == '\t' || buf[i] == '\r' || buf[i] == '\n')) ++i;
  return i < n && (buf[i] == '{' || buf[i] == '[') ? database_kind::json : database_kind::binary;
}

std::string project_path_for(const std::string &binary) { return binary + ".tdb"; }

namespace {

// Whether a project file is of the architecture --arch asks for (any, when
// it asks for none): a universal file's slice, else the binary's machine.
std::string held_slice(const database &db) {
  if (auto it = db.properties.find("slice"); it != db.properties.end()) return it->second;
  auto machine = db.properties.find("machine");
  if (machine == db.properties.end()) return {};
  const std::string &m = machine->second;
  return m == "x86-64" ? "x86_64" : m == "x86" ? "i386" : m == "thumb" ? "arm" : m;
}
bool holds_slice(const database &db, const std::string &slice) { return slice.empty() || held_slice(db) == slice; }

// What the project file records of its binary's chunks: large enough that
// a binary of 100 MiB has a few dozen, to be checked a few on each core.
constexpr uint64_t source_chunk_size = uint64_t{4} << 20;

struct binary_check {
  bool same = false;   // the binary is the one the project file was made from
  std::string sha256;  // its digest, when that was how it was checked
};

// Every byte of the binary against the project file's record of it: its
// chunks on every core when the file has them, else its digest on one.
std::optional<binary_check> check_binary(const std::string &path, const std::string &stored_sha256,
                                         const file_chunks &chunks, const std::string &known_sha256,
                                         std::string &error) {
  binary_check checked;
  if (!known_sha256.empty()) {
    checked.same = known_sha256 == stored_sha256;
    checked.sha256 = known_sha256;
    return checked;
  }
  if (!stored_sha256.empty() && chunks.chunk_size > 0) {
    const unsigned threads = worker_threads(4);
    auto same = file_matches(path, chunks, threads, error);
    if (!same) return std::nullopt;
    checked.same = *same;
    return checked;
  }
  auto digest = sha256_file(path, error);
  if (!digest) return std::nullopt;
  checked.same = *digest == stored_sha256;
  checked.sha256 = std::move(*digest);
  return checked;
}

// The analysis of request.path and, when they are of the very bytes it
// analysed, its chunks' digests; the binary's digest from `digests` unless
// known.
early_analysis::result analyse(const open_request &request, std::string known_sha256, binary_digests &digests,
                               const analysis::progress_fn &progress) {
  early_analysis::result out;
  analysis::analysis_options options;
  options.threads = request.threads;
  options.utf16_strings = request.utf16_strings;
  options.slice = request.slice;
  options.sha256 = std::move(known_sha256);
  if (options.sha256.empty()) options.digest = [&digests](std::string &why) { return digests.sha256(why); };
  options.note = [&out](const std::string &line) { out.notes.push_back(line); };
  out.db = analysis::analyze_file(request.path, out.error, progress, options);
  if (!out.db) return out;
  // Without them (the file unreadable) the next run checks the binary's
  // digest instead.
  std::string unread;
  const auto *made = digests.get(unread);
  auto sha256 = out.db->properties.find("source_sha256");
  if (made && sha256 != out.db->properties.end() && sha256->second == made->first) out.chunks = made->second;
  return out;
}

std::optional<opened_database> open_binary(const open_request &request, open_observer *observer,
                                           std::string &error) {
  opened_database out;
  out.kind = database_kind::binary;
  out.path = request.path;
  out.project_path = request.project_path.empty() ? project_path_for(request.path) : request.project_path;
  const std::string shown_name =
      request.source_name.empty() ? fs::path(request.path).filename().string() : request.source_name;

  // An empty file holds nothing to lose, and a save replaces it as one of
  // its own: every command takes it for no project file at all.
  std::error_code ec;
  const bool exists = fs::exists(out.project_path, ec) &&
                      !(fs::is_regular_file(out.project_path, ec) && fs::file_size(out.project_path, ec) == 0);
  std::string known_sha256;  // computed to compare with the project file's
  if (request.existing_only && !exists) {
    error = request.path + ": no database for it yet (" + out.project_path + "); `tessarin " +
            request.path + "` analyses it and runs the plug-in";
    return std::nullopt;
  }
  // A device or FIFO named as the project file is only ever written, as a
  // stream: there is nothing in it to reuse, and reading it could wait forever.
  if (exists && !fs::is_regular_file(out.project_path, ec)) {
    if (request.existing_only) {
      check_input_file(out.project_path, error);
      return std::nullopt;
    }
  } else if (!request.reanalyse && exists) {
    // A project file that is not ours or is damaged stops here: it is not
    // silently replaced.
    bool outdated = false;
    file_chunks chunks;
    std::string stored_name;
    auto stored = storage::sqlite_source_sha256(out.project_path, error, &outdated, &chunks, &stored_name);
    if (!stored) return std::nullopt;
    if (outdated && request.existing_only) {
      error = out.project_path + ": written by an older Tessarin; `tessarin " + request.path + "` rebuilds it";
      return std::nullopt;
    }
    if (outdated && observer) observer->outdated(out.project_path);
    // The file is loaded while the binary is checked, and abandoned should
    // the binary turn out to have changed.
    std::atomic<bool> abandon = stored->empty();
    std::string check_error;
    std::optional<binary_check> checked;
    background_task checking([&] {
      checked = check_binary(request.path, *stored, chunks, request.sha256, check_error);
      if (!checked || !checked->same) abandon = true;
    });
    std::string load_error;
    std::optional<database> db;
    if (!abandon) {
      db = storage::load_sqlite(out.project_path, load_error, &abandon);
    }
    checking.join();
    if (!checked) {
      error = request.path + ": " + check_error;
      return std::nullopt;
    }
    known_sha256 = checked->sha256;
    if (checked->same) {
      if (!db) {
        error = load_error;
        return std::nullopt;
      }
      if ((analysis::finds_utf16_strings(*db) == request.utf16_strings || request.existing_only) &&
          holds_slice(*db, request.slice)) {
        out.db = std::move(*db);
        out.chunks = std::move(chunks);
        return out;
      }
      if (request.existing_only) {
        error = request.path + ": no " + request.slice + " slice: the file holds " + held_slice(*db) + " alone";
        return std::nullopt;
      }
    }
    // Another binary's file, named by mistake, is not the place for this
    // one's analysis; a file of the same name is of an older copy.
    const bool other_binary = !checked->same && !stored->empty() && !stored_name.empty() && stored_name != shown_name;
    if (other_binary && (request.existing_only || !request.replace_other)) {
      error = out.project_path + ": the project file of " + stored_name + " (SHA-256 " + stored->substr(0, 16) +
              "...), not of " + request.path + (request.existing_only ? "" : "; --force replaces it");
      return std::nullopt;
    }
    if (request.existing_only) {
      error = out.project_path + ": made from an older copy of " + request.path + "; `tessarin " +
              request.path + "` rebuilds it";
      return std::nullopt;
    }
  }

  if (observer) observer->analysing(request.path);
  early_analysis::result analysed;
  if (request.early) {
    analysed = request.early->take(observer);
  } else {
    analysis::progress_fn progress;
    if (observer) progress = [observer](uint64_t done, uint64_t total) { observer->analysis_progress(done, total); };
    // The digests are read on cores of their own beside the analysis; it
    // takes the binary's from them unless already known.
    binary_digests digests(request.path);
    analysed = analyse(request, known_sha256.empty() ? request.sha256 : std::move(known_sha256), digests, progress);
  }
  if (observer) {
    observer->analysis_done();
    for (const std::string &line : analysed.notes) observer->note(request.path, line);
  }
  if (!analysed.db) {
    error = request.path + ": " + analysed.error;
    return std::nullopt;
  }
  std::optional<database> &db = analysed.db;
  out.chunks = std::move(analysed.chunks);
  out.db = std::move(*db);
  if (!request.source_name.empty()) out.db.properties["source_name"] = request.source_name;
  out.analysed = true;
  return out;
}

}  // namespace

binary_digests::binary_digests(const std::string &path) {
  task_.start([this, path] {
    std::string why;
    std::optional<std::pair<std::string, file_chunks>> made;
    try {
      made = sha256_file_chunks(path, source_chunk_size, why, &stop_, worker_threads(4));
    } catch (const std::bad_alloc &) {
      why = "out of memory";
    }
    std::lock_guard<std::mutex> hold(lock_);
    result_ = std::move(made);
    error_ = std::move(why);
    done_ = true;
    ready_.notify_all();
  });
}

binary_digests::~binary_digests() { stop_ = true; }

const std::pair<std::string, file_chunks> *binary_digests::get(std::string &error) {
  std::unique_lock<std::mutex> hold(lock_);
  ready_.wait(hold, [this] { return done_; });
  if (!result_) error = error_.empty() ? "not read" : error_;
  return result_ ? &*result_ : nullptr;
}

std::optional<std::string> binary_digests::sha256(std::string &error) {
  const auto *made = get(error);
  if (!made) return std::nullopt;
  return made->first;
}

early_analysis::early_analysis(const open_request &request) : digests_(request.path) {
  task_.start([this, request] {
    result_ = analyse(request, {}, digests_, [this](uint64_t done, uint64_t total) {
      if (open_observer *observer = observer_.load()) observer->analysis_progress(done, total);
    });
  });
}

early_analysis::~early_analysis() = default;

early_analysis::result early_analysis::take(open_observer *observer) {
  observer_ = observer;
  task_.join();
  return std::move(result_);
}

bool check_input_file(const std::string &path, std::string &error) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    error = path + ": cannot open: no such file";
    return false;
  }
  if (!fs::is_regular_file(status)) {
    error = path + ": cannot read: not a regular file";
    return false;
  }
  return true;
}

std::string slice_project_path(const std::string &project, const std::string &slice) {
  const bool tdb = project.size() >= 4 && project.compare(project.size() - 4, 4, ".tdb") == 0;
  return (tdb ? project.substr(0, project.size() - 4) : project) + "." + slice + (tdb ? ".tdb" : "");
}

bool resolve_project(open_request &request, bool create, std::string &error) {
  if (!request.project_path.empty() || detect_kind(request.path) != database_kind::binary) return true;
  digest_source digest;
  if (request.early) digest = [early = request.early](std::string &why) { return early->sha256(why); };
  auto location = request.sha256.empty() ? locate_project(request.path, "", create, error, digest)
                                         : locate_project_by_digest(request.sha256, "", create, error);
  if (!location) return false;
  request.project_path = location->path;
  if (!request.slice.empty() && !analysis::universal_slices(request.path).empty())
    request.project_path = slice_project_path(request.project_path, request.slice);
  if (request.sha256.empty()) request.sha256 = location->sha256;
  return true;
}

std::optional<opened_database> open_database_file(const open_request &request,
                                                  open_observer *observer, std::string &error) {
  if (!check_input_file(request.path, error)) return std::nullopt;
  const database_kind kind = detect_kind(request.path);
  if (kind == database_kind::binary) return open_binary(request, observer, error);
  auto db = kind == database_kind::sqlite ? storage::load_sqlite(request.path, error)
                                          : storage::load_json(request.path, error);
  if (!db) return std::nullopt;
  opened_database out;
  out.kind = kind;
  out.path = request.path;
  out.db = std::move(*db);
  return out;
}

bool save_database(const opened_database &opened, const std::string &to, std::string &error,
                   const storage::file_identity *unchanged_since) {
  switch (opened.kind) {
    case database_kind::json:
      return storage::save_json(opened.db, to.empty() ? opened.path : to, error, unchanged_since);
    case database_kind::sqlite:
      return storage::save_sqlite(opened.db, to.empty() ? opened.path : to, error, unchanged_since);
    case database_kind::binary:
      return storage::save_sqlite(opened.db, to.empty() ? opened.project_path : to, error, unchanged_since,
                                  &opened.chunks);
  }
  return false;
}

std::unique_ptr<storage::sqlite_save_ahead> save_ahead(const opened_database &opened, const std::string &to,
                                                       const storage::file_identity *unchanged_since) {
  if (opened.kind != database_kind::binary || !opened.analysed) return nullptr;
  return std::make_unique<storage::sqlite_save_ahead>(opened.db, to.empty() ? opened.project_path : to,
                                                      unchanged_since, &opened.chunks);
}

std::string save_path(const open_request &request, const std::string &output) {
  if (!output.empty()) return output;
  if (detect_kind(request.path) != database_kind::binary) return request.path;
  if (!request.project_path.empty()) return request.project_path;
  const std::string beside = project_path_for(request.path);
  return request.slice.empty() || analysis::universal_slices(request.path).empty()
             ? beside
             : slice_project_path(beside, request.slice);
}

std::optional<locked_target> lock_save_target(const open_request &request, const std::string &output,
                                              bool wait, std::string &error) {
  const std::string path = save_path(request, output);
  auto lock = storage::file_lock::take(path, wait, stderr, error);
  if (!lock) return std::nullopt;
  auto target = storage::resolve_target(path, error);
  if (!target) return std::nullopt;
  return locked_target{std::move(*lock), storage::identify_file(target->path)};
}

std::string binary_address(const database &db, ea_t ea) { return hex(uint64_t{ea} + db.address_bias); }

}  // namespace tessarin::app
