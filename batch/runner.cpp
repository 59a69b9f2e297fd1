#include "batch/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "batch/wire.h"
#include "batch/worker.h"
#include "batch/write_behind.h"
#include "common/error.h"
#include "common/file_digest.h"
#include "common/text.h"
#include "common/threads.h"

namespace tessarin::batch {
namespace {

using clock = std::chrono::steady_clock;

constexpr const char *killed_prefix = "killed by signal ";
constexpr const char *second_try = ", on a second try too";

// Claims on binaries, shared by every batch into one corpus: a lock of the
// open file description on one byte of the corpus file per binary, far past
// SQLite's own lock bytes. The kernel lets go of it when the batch ends,
// however it ends, and nothing is left behind.
class claims {
 public:
  explicit claims(const std::string &corpus) : fd_(::open(corpus.c_str(), O_RDWR | O_CLOEXEC)) {}
  ~claims() {
    if (fd_ >= 0) ::close(fd_);
  }
  claims(const claims &) = delete;
  claims &operator=(const claims &) = delete;

  // False when another batch holds it; true also when claims cannot be
  // taken at all (the work is then only done twice, as without them).
  bool take(const std::string &sha256) { return lock(sha256, F_WRLCK) || errno != EAGAIN; }
  void release(const std::string &sha256) { lock(sha256, F_UNLCK); }

 private:
  bool lock(const std::string &sha256, short type) {
    if (fd_ < 0) {
      errno = EBADF;
      return false;
    }
    uint64_t at = 0;
    for (size_t i = 0; i < 14 && i < sha256.size(); ++i) {
      const char c = sha256[i];
      at = at << 4 | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    struct flock f {};
    f.l_type = type;
    f.l_whence = SEEK_SET;
    f.l_start = static_cast<off_t>((uint64_t{1} << 62) + at);
    f.l_len = 1;
    return ::fcntl(fd_, F_OFD_SETLK, &f) == 0;
  }

  int fd_;
};

struct worker {
  pid_t pid = -1;
  int fd = -1;
  // The file in hand; null when idle. Everything below is about it.
  const candidate *file = nullptr;
  size_t index = 0;
  std::string received;
  bool hashed = false;   // the 'H' message is in
  bool skipped = false;  // told to skip: the content is known
  bool again = false;    // known as another file of this batch
  bool timed_out = false;
  std::string sha256;
  bool claimed = false;  // by this batch, in the corpus file
  clock::time_point deadline, dispatched, analysis_started;
  std::vector<std::string> paths;  // this file's and those of its copies met meanwhile
};

std::unique_ptr<corpus::reader> open_existing(const std::string &path) {
  std::string error;
  std::unique_ptr<corpus::reader> in = corpus::reader::open(path, error);
  if (!in) throw bad_file_error(error);
  return in;
}

class batch_run {
 public:
  batch_run(const std::vector<candidate> &files, corpus::writer &out, const batch_options &options,
            const analyse_fn &analyse, batch_observer &observer)
      : files_(files),
        out_(out),
        existing_(open_existing(out.path())),
        options_(options),
        analyse_(analyse),
        observer_(observer),
        retried_(files.size()),
        claims_(out.path()) {}

  batch_summary run() {
    const auto started = clock::now();
    unsigned jobs = options_.jobs ? options_.jobs : worker_threads();
    // Largest first: one large library started last would be the batch's tail.
    std::vector<size_t> order;
    for (size_t i = 0; i < files_.size(); ++i) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return files_[a].size > files_[b].size; });
    // Other paths of a file already listed (links to it) go with it: a
    // system's libraries are reached through links about as often as not.
    std::map<std::pair<uint64_t, uint64_t>, size_t> first_of_file;
    for (size_t i : order) {
      const candidate &c = files_[i];
      if (c.device != 0 || c.inode != 0) {
        auto [it, fresh] = first_of_file.try_emplace({c.device, c.inode}, i);
        if (!fresh) {
          aliases_[it->second].push_back(i);
          continue;
        }
      }
      pending_.push_back(i);
    }
    jobs = static_cast<unsigned>(std::min<size_t>(jobs, files_.size()));
    while (!pending_.empty() || !deferred_.empty() || busy() > 0) {
      // Files another batch was analysing come back once the rest is out
      // and the other has let go of them; a worker then reads them again.
      if (pending_.empty())
        for (size_t n = deferred_.size(); n > 0 && deferred_.front().when <= clock::now(); --n) {
          deferral d = std::move(deferred_.front());
          deferred_.pop_front();
          if (claims_.take(d.sha256)) {
            claims_.release(d.sha256);
            pending_.push_back(d.index);
          } else {
            d.when = clock::now() + std::chrono::seconds(1);
            deferred_.push_back(std::move(d));
          }
        }
      while (workers_.size() < jobs && !pending_.empty()) spawn();
      for (worker &w : workers_)
        if (!w.file && !pending_.empty()) {
          dispatch(w, pending_.front());
          pending_.pop_front();
        }
      wait_for_workers();
      release_committed();
    }
    for (worker &w : workers_) stop(w);
    workers_.clear();
    writes_.finish();
    release_committed();
    summary_.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started);
    return summary_;
  }

 private:
  size_t busy() const {
    return static_cast<size_t>(std::count_if(workers_.begin(), workers_.end(), [](const worker &w) { return w.file; }));
  }

  void spawn() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      throw std::runtime_error(std::string("cannot start a worker: ") + std::strerror(errno));
    std::fflush(nullptr);
    pid_t parent = ::getpid();
    auto paused = writes_.pause();
    pid_t pid = ::fork();
    if (pid < 0) {
      ::close(pair[0]);
      ::close(pair[1]);
      throw std::runtime_error(std::string("cannot start a worker: ") + std::strerror(errno));
    }
    if (pid == 0) {
      ::close(pair[0]);
      worker_main(pair[1], parent, files_, options_, analyse_);
    }
    ::close(pair[1]);
    worker w;
    w.pid = pid;
    w.fd = pair[0];
    workers_.push_back(std::move(w));
  }

  void dispatch(worker &w, size_t index) {
    w.index = index;
    w.file = &files_[index];
    w.received.clear();
    w.hashed = w.skipped = w.again = w.timed_out = w.claimed = false;
    w.sha256.clear();
    w.analysis_started = {};
    w.paths.assign(1, w.file->shown());
    if (auto a = aliases_.find(index); a != aliases_.end())
      for (size_t i : a->second) w.paths.push_back(files_[i].shown());
    w.dispatched = clock::now();
    w.deadline = w.dispatched + options_.file_timeout;
    char request[1 + 8] = {'F'};
    for (int i = 0; i < 8; ++i) request[1 + i] = static_cast<char>(uint64_t{index} >> (8 * i));
    // A worker that cannot take it has died: its end of file says so.
    ::send(w.fd, request, sizeof request, MSG_NOSIGNAL);
  }

  // An idle worker told to go, and waited for.
  static void stop(worker &w) {
    ::close(w.fd);
    int status = 0;
    while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  void wait_for_workers() {
    std::vector<pollfd> fds;
    auto now = clock::now();
    auto soonest = now + std::chrono::milliseconds(250);  // the progress bar's clock
    for (worker &w : workers_) {
      fds.push_back({w.fd, POLLIN, 0});
      if (w.file && !w.timed_out) soonest = std::min(soonest, w.deadline);
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - now).count();
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, wait) + 1));
    if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("cannot wait for the workers: ") + std::strerror(errno));

    size_t i = 0;
    now = clock::now();
    for (auto it = workers_.begin(); it != workers_.end(); ++i) {
      worker &w = *it;
      bool died = false;
      if (n > 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) died = !receive(w);
      if (!died && w.file && !w.timed_out && now >= w.deadline) {
        ::kill(w.pid, SIGKILL);
        w.timed_out = true;
      }
      if (died) {
        ::close(w.fd);
        int status = 0;
        while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (w.file && !w.hashed && w.received.empty() && !w.timed_out && !retried_[w.index]) {
          // Gone before it began the file (it left after running out of
          // memory, or was killed between files): a fresh worker takes it.
          retried_[w.index] = true;
          pending_.push_front(w.index);
        } else if (w.file) {
          finish(w, status);
        }
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // False at the end of the worker's output: it has died.
  bool receive(worker &w) {
    char buf[65536];
    ssize_t got = ::read(w.fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (got <= 0) return false;
    if (!w.file || w.received.size() + static_cast<size_t>(got) > max_message) {
      // Nothing was asked of it, or it says too much: not a worker.
      ::kill(w.pid, SIGKILL);
      w.received.clear();
      return true;  // its end of file follows
    }
    w.received.append(buf, static_cast<size_t>(got));
    if (!w.hashed && w.received.size() >= hash_message && w.received[0] == 'H') {
      decide(w);
      if (w.file && w.skipped) finish(w, 0);
      return true;
    }
    if (w.received.size() >= framed_header && (w.received[0] == 'E' || w.received[0] == 'R')) {
      uint64_t n = framed_length(w.received);
      if (n > max_message || w.received.size() > framed_header + n) {
        // More than it was asked: not a worker.
        ::kill(w.pid, SIGKILL);
        w.received.clear();
      } else if (w.received.size() == framed_header + n) {
        finish(w, 0);
      }
    }
    return true;
  }

  static uint64_t framed_length(std::string_view received) {
    uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n |= uint64_t{static_cast<unsigned char>(received[1 + i])} << (8 * i);
    return n;
  }

  // The text of a whole message of this kind, if that is what came in.
  static std::optional<std::string_view> complete(std::string_view received, char kind) {
    if (received.size() < framed_header || received[0] != kind) return std::nullopt;
    if (received.size() != framed_header + framed_length(received)) return std::nullopt;
    return received.substr(framed_header);
  }

  static bool is_hex_digest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
  }

  void decide(worker &w) {
    w.hashed = true;
    std::string sha = w.received.substr(1, 64);
    w.received.erase(0, hash_message);
    if (!is_hex_digest(sha)) {
      ::kill(w.pid, SIGKILL);
      return;
    }
    w.sha256 = sha;
    auto running = in_flight_.find(sha);
    auto skip = [&] {
      w.skipped = true;
      w.again = running != in_flight_.end() || recorded_.count(sha);
      for (const std::string &p : w.paths) {
        if (running != in_flight_.end()) running->second->paths.push_back(p);
        else writes_.add_path(sha, p);
      }
      ::send(w.fd, "S", 1, MSG_NOSIGNAL);
    };
    if (running != in_flight_.end() || recorded_.count(sha)) return skip();
    // Claimed before the corpus is asked: another batch lets go of its
    // claim only once its row is committed, so a free claim and no row
    // means no one has it (or whoever had it ended without it).
    if (!claims_.take(sha)) {
      // The other batch is analysing it: this one looks again later.
      defer(w);
      return;
    }
    if (known(sha)) {
      claims_.release(sha);
      return skip();
    }
    w.claimed = true;
    in_flight_[sha] = &w;
    w.analysis_started = clock::now();
    ::send(w.fd, "A", 1, MSG_NOSIGNAL);
  }

  void count_known(file_result &result, bool again) {
    result.kind = outcome::known;
    result.again = again;
    ++(again ? summary_.again : summary_.known);
  }

  void release_committed() {
    const uint64_t committed = writes_.committed_through();
    while (!unreleased_.empty() && unreleased_.front().first <= committed) {
      claims_.release(unreleased_.front().second);
      unreleased_.pop_front();
    }
  }

  // The worker lets the file go; it comes back when the rest is out.
  void defer(worker &w) {
    ::send(w.fd, "S", 1, MSG_NOSIGNAL);
    deferred_.push_back({w.index, w.sha256, clock::now() + std::chrono::seconds(1)});
    w.file = nullptr;
  }

  // In the corpus, or on the way there; a refusal to retry is neither.
  bool known(const std::string &sha256) {
    if (recorded_.count(sha256)) return true;
    std::string error;
    std::optional<corpus::binary_presence> stored = existing_->presence(sha256, error);
    if (!stored) throw bad_file_error(error);
    if (stored->refusal) {
      if (!options_.retry_refused && !worth_retrying(*stored->refusal)) return true;
      retrying_.insert(sha256);
      return false;
    }
    return stored->in;
  }

  static std::string death(int status) {
    if (WIFSIGNALED(status)) {
      int sig = WTERMSIG(status);
      const char *name = ::sigdescr_np(sig);
      return "killed by signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
    }
    if (WIFEXITED(status)) return "the worker exited with status " + std::to_string(WEXITSTATUS(status));
    return "the worker ended abnormally";
  }

  // The worker's file is over: by its message (status 0), or by its death.
  // The worker is idle after it.
  void finish(worker &w, int status) {
    if (!w.sha256.empty() && !w.skipped) in_flight_.erase(w.sha256);

    file_result result;
    result.file = w.file;
    result.sha256 = w.sha256;
    const uint64_t written = settle(w, status, result);
    if (w.claimed) {
      // Held until the row is in the corpus for other batches to see.
      if (written) unreleased_.push_back({written, w.sha256});
      else claims_.release(w.sha256);
    }
    w.claimed = false;
    observer_.file_done(result);
    report_aliases(w, result);
    w.file = nullptr;
  }

  // The file's outcome, recorded; the write's number, 0 when nothing was written.
  uint64_t settle(worker &w, int status, file_result &result) {
    if (w.skipped) {
      count_known(result, w.again);
      return 0;
    }
    if (!w.hashed) {
      // Gone before it said what the file is: the batch hashes it itself.
      std::string error;
      if (auto text = complete(w.received, 'E')) error = *text;
      auto digest = error.empty() ? content_sha256(*w.file, error) : std::nullopt;
      if (!digest) {
        result.kind = outcome::unreadable;
        result.reason = one_line(error);
        ++summary_.unreadable;
        for (const std::string &p : w.paths) writes_.add_unreadable(p, result.reason);
        return 0;
      }
      w.sha256 = result.sha256 = *digest;
      if (known(w.sha256)) {
        for (const std::string &p : w.paths) writes_.add_path(w.sha256, p);
        count_known(result, recorded_.count(w.sha256) > 0);
        return 0;
      }
    }

    corpus::binary_row row;
    std::optional<corpus::binary_row> decoded;
    if (w.timed_out) {
      result.reason = "exceeded " + std::to_string(options_.file_timeout.count()) + " s";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      result.reason = death(status);
      if (retrying_.count(w.sha256) && result.reason.starts_with(killed_prefix)) result.reason += second_try;
    } else if (auto error = complete(w.received, 'E')) {
      result.reason = one_line(*error);
    } else if (auto text = complete(w.received, 'R'); text && (decoded = decode_row(*text))) {
      row = std::move(*decoded);
    } else {
      result.reason = w.hashed ? "the worker sent no result" : death(status);
    }
    row.sha256 = w.sha256;  // the one the batch checked, whatever the worker claims
    row.size = w.file->size;
    // Overrun: the time the limit measured, from the file's start.
    const clock::time_point from = w.timed_out ? w.dispatched : w.analysis_started;
    if (from != clock::time_point{})
      row.analysis_ms = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - from).count());
    if (!result.reason.empty()) {
      corpus::binary_row refused;
      refused.sha256 = row.sha256;
      refused.size = row.size;
      refused.analysis_ms = row.analysis_ms;
      row = std::move(refused);
      row.status = corpus::binary_status::refused;
      row.reason = result.reason;
      row.source_name = w.file->path.substr(w.file->path.find_last_of('/') + 1);
      result.kind = outcome::refused;
      ++summary_.refused;
    } else {
      result.kind = outcome::analysed;
      result.functions = row.functions.size();
      result.comments = row.comment_count();
      ++summary_.analysed;
    }
    result.ms = row.analysis_ms;
    recorded_.insert(row.sha256);
    return writes_.add_binary(std::move(row), w.paths);
  }

  void report_aliases(const worker &w, const file_result &primary) {
    auto a = aliases_.find(w.index);
    if (a == aliases_.end()) return;
    for (size_t i : a->second) {
      file_result result;
      result.file = &files_[i];
      result.sha256 = primary.sha256;
      if (primary.kind == outcome::unreadable) {
        result.kind = outcome::unreadable;
        result.reason = primary.reason;
        ++summary_.unreadable;
      } else {
        // A link to a file of this batch: its content is known here, whatever
        // the corpus held before.
        count_known(result, primary.kind != outcome::known || primary.again);
      }
      observer_.file_done(result);
    }
  }

  const std::vector<candidate> &files_;
  corpus::writer &out_;
  std::unique_ptr<corpus::reader> existing_;  // what was in the corpus before, for the loop's questions
  const batch_options &options_;
  const analyse_fn &analyse_;
  batch_observer &observer_;
  std::list<worker> workers_;  // stable addresses: in_flight_ points into it
  std::map<std::string, worker *> in_flight_;
  std::unordered_set<std::string> recorded_;  // by this batch: the writer may not have them yet
  std::deque<size_t> pending_;   // indexes into files_, the next first
  std::vector<bool> retried_;    // by index: already given to a second worker
  std::map<size_t, std::vector<size_t>> aliases_;  // by index: the file's other paths, not dispatched
  struct deferral {
    size_t index;
    std::string sha256;
    clock::time_point when;  // to look at its claim again
  };
  std::deque<deferral> deferred_;  // claimed by another batch
  std::deque<std::pair<uint64_t, std::string>> unreleased_;   // claims held until that write is committed
  std::unordered_set<std::string> retrying_;                   // refusals in the corpus tried again
  claims claims_;
  batch_summary summary_;
  write_behind writes_{out_};  // last: its thread ends before the rest goes
};

}  // namespace

bool worth_retrying(const std::string &reason) {
  return reason.starts_with(killed_prefix) && reason.find(second_try) == std::string::npos;
}

std::optional<batch_summary> run_batch(const std::vector<candidate> &files, corpus::writer &out,
                                       const batch_options &options, const analyse_fn &analyse,
                                       batch_observer &observer, std::string &error) {
  uint64_t bytes = 0;
  for (const candidate &c : files) bytes += c.size;
  observer.begin(files.size(), bytes);
  // Inside, a failure that ends the batch is thrown: from the corpus's
  // thread, from where a worker could not start.
  try {
    batch_run run(files, out, options, analyse, observer);
    batch_summary summary = run.run();
    observer.end();
    return summary;
  } catch (const std::bad_alloc &) {
    error = "out of memory";
  } catch (const std::exception &e) {
    error = e.what();
  }
  return std::nullopt;
}

}  // namespace tessarin::batch
