// From a file to the host's database: map the file, let its format reader
// describe it, find the functions, decode them on every core, find the
// strings, and hand everything to the builder in address order.
#include "analysis/analyze.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "analysis/address_map.h"
#include "analysis/code.h"
#include "analysis/image.h"
#include "analysis/sha256.h"
#include "analysis/strings.h"
#include "common/text.h"

namespace tessarin::analysis {
namespace {

constexpr uint64_t host_space = uint64_t{1} << 32;
constexpr uint64_t max_file_size = uint64_t{4} << 30;
// Zero-filled bytes mapped for the whole image, at most.
constexpr uint64_t max_zero_fill = uint64_t{64} << 20;
constexpr unsigned max_rounds = 64;

const format_reader *const formats[] = {&elf_format, &pe_format};

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

class mapped_file {
 public:
  ~mapped_file() { release(); }

  void open(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw format_error(std::string("cannot open: ") + std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
      ::close(fd);
      throw format_error(std::string("cannot read: ") + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      throw format_error("not a regular file");
    }
    if (st.st_size == 0) {
      ::close(fd);
      throw format_error("empty file");
    }
    if (static_cast<uint64_t>(st.st_size) > max_file_size) {
      ::close(fd);
      throw format_error("file too large (over 4 GiB)");
    }
    size_ = static_cast<size_t>(st.st_size);
    // Private and writable: libelf may fix up a header in place, never the file.
    void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) throw format_error(std::string("cannot map: ") + std::strerror(errno));
    data_ = static_cast<uint8_t *>(p);
    madvise(p, size_, MADV_SEQUENTIAL);
  }

  void release() {
    if (data_) munmap(data_, size_);
    data_ = nullptr;
  }

  byte_view view() const { return {data_, size_}; }

 private:
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
};

// Runs work(thread_index) on n threads, reporting progress from this one.
void run_parallel(unsigned n, const std::function<void(unsigned)> &work, const progress_fn &progress,
                  const std::atomic<uint64_t> &done, uint64_t total) {
  std::mutex m;
  std::condition_variable cv;
  unsigned finished = 0;
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (unsigned t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      work(t);
      std::lock_guard<std::mutex> lock(m);
      ++finished;
      cv.notify_one();
    });
  }
  {
    std::unique_lock<std::mutex> lock(m);
    while (finished < n) {
      cv.wait_for(lock, std::chrono::milliseconds(100));
      if (progress && finished < n) {
        lock.unlock();
        progress(std::min(done.load(std::memory_order_relaxed), total), total);
        lock.lock();
      }
    }
  }
  for (auto &t : threads) t.join();
}

struct function_entry {
  uint64_t start;  // host
  uint64_t size;   // 0: unknown
  std::string name;
  seed_rank rank;
};

struct analysis {
  const address_map &map;
  const reference_rules &rules;
  bool is_64bit;
  unsigned threads;
  const progress_fn &progress;
  std::atomic<uint64_t> done{0};
  uint64_t total = 0;

  // Contiguous runs of roughly equal size, so threads share the work and the
  // results come back in address order.
  std::vector<std::pair<size_t, size_t>> chunks(const std::vector<function_plan> &plans,
                                                const std::vector<size_t> &which) const {
    uint64_t bytes = 0;
    auto estimate = [&](size_t i) {
      const function_plan &p = plans[i];
      return p.size ? p.size : std::min<uint64_t>(p.limit - p.start, 4096);
    };
    for (size_t i : which) bytes += estimate(i);
    const uint64_t target = std::max<uint64_t>(bytes / (uint64_t{threads} * 16 + 1), 4096);
    std::vector<std::pair<size_t, size_t>> out;
    size_t begin = 0;
    uint64_t acc = 0;
    for (size_t k = 0; k < which.size(); ++k) {
      acc += estimate(which[k]);
      if (acc >= target || k + 1 == which.size()) {
        out.emplace_back(begin, k + 1);
        begin = k + 1;
        acc = 0;
      }
    }
    return out;
  }

  template <typename PerChunk>
  void for_chunks(const std::vector<std::pair<size_t, size_t>> &cs, PerChunk &&per_chunk) {
    std::atomic<size_t> next{0};
    unsigned n = static_cast<unsigned>(std::min<size_t>(threads, cs.size()));
    if (n == 0) return;
    run_parallel(
        n,
        [&](unsigned) {
          auto dec = make_x86_decoder(is_64bit);
          code_walker walker(*dec, rules);
          for (size_t c; (c = next.fetch_add(1)) < cs.size();) per_chunk(c, walker);
        },
        progress, done, total);
  }
};

void fill_limits(std::vector<function_plan> &plans, const address_map &map) {
  for (size_t i = 0; i < plans.size(); ++i) {
    const mapped_range *r = map.find(plans[i].start);
    uint64_t limit = r ? r->end : plans[i].start;
    if (i + 1 < plans.size()) limit = std::min(limit, plans[i + 1].start);
    plans[i].limit = limit;
  }
}

// Same start: the best-ranked name and size win. A function with a size
// cut short by the next sized one; one without a size inside a sized one dropped.
std::vector<function_entry> resolve_seeds(std::vector<function_entry> seeds) {
  std::stable_sort(seeds.begin(), seeds.end(), [](const function_entry &a, const function_entry &b) {
    return a.start != b.start ? a.start < b.start : a.rank < b.rank;
  });
  std::vector<function_entry> merged;
  for (auto &s : seeds) {
    if (!merged.empty() && merged.back().start == s.start) {
      function_entry &m = merged.back();
      if (m.name.empty() && !s.name.empty()) m.name = std::move(s.name);
      if (m.size == 0) m.size = s.size;
      continue;
    }
    merged.push_back(std::move(s));
  }
  std::vector<function_entry> out;
  for (auto &f : merged) {
    // Whatever was kept last starts below f; only it can enclose f.
    if (!out.empty() && out.back().size != 0 && f.start < out.back().start + out.back().size) {
      if (f.size == 0) continue;
      out.back().size = f.start - out.back().start;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<database> analyze(const std::string &path, const progress_fn &progress,
                                const analysis_options &options) {
  mapped_file file;
  file.open(path);
  const byte_view bytes = file.view();

  const format_reader *reader = nullptr;
  for (const format_reader *f : formats)
    if (f->recognise(bytes)) reader = f;
  if (!reader) throw format_error("not an ELF or PE file");

  // Hash while the loader works; the digest names the binary the database is of.
  std::string digest;
  std::thread hasher([&] { digest = sha256_hex(bytes.data, bytes.size); });
  struct join_guard {
    std::thread &t;
    ~join_guard() {
      if (t.joinable()) t.join();
    }
  } hasher_guard{hasher};

  image img;
  reader->load(bytes, img);

  // Sections by address; one overlapping another already placed is left out.
  std::vector<size_t> order(img.sections.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return img.sections[a].address < img.sections[b].address; });
  std::vector<size_t> kept;
  uint64_t zero_fill = 0;
  for (size_t i : order) {
    const image_section &s = img.sections[i];
    if (s.address + s.size < s.address) throw format_error("corrupted: a section wraps around the address space");
    if (!kept.empty()) {
      const image_section &prev = img.sections[kept.back()];
      if (s.address < prev.address + prev.size) continue;
    }
    // Zero fill holds no string and no code, so past a budget a section's
    // tail is left unmapped rather than the file refused: a small program
    // may rightly declare a huge zeroed buffer, and a hostile one may claim
    // gigabytes of it.
    image_section &placed = img.sections[i];
    uint64_t fill = placed.size - std::min(placed.file_size, placed.size);
    uint64_t allowed = std::min(fill, max_zero_fill - zero_fill);
    placed.size -= fill - allowed;
    zero_fill += allowed;
    if (placed.size == 0) continue;
    kept.push_back(i);
  }
  if (kept.empty()) throw format_error("no mapped sections");
  const uint64_t low = img.sections[kept.front()].address;
  uint64_t high = 0;
  for (size_t i : kept) high = std::max(high, img.sections[i].address + img.sections[i].size);
  uint64_t bias = 0;
  if (high > host_space) {
    bias = img.preferred_bias != 0 && img.preferred_bias <= low ? img.preferred_bias : low & ~uint64_t{0xFFF};
    if (high - bias > host_space)
      throw format_error("the image spans more than 4 GiB; the host's addresses are 32-bit");
  }

  std::vector<segment> segments;
  segments.reserve(kept.size());
  for (size_t i : kept) {
    const image_section &s = img.sections[i];
    segment seg;
    seg.name = s.name.empty() ? "seg_" + hex(s.address).substr(2) : s.name;
    seg.start = static_cast<ea_t>(s.address - bias);
    seg.executable = s.executable;
    seg.bytes.reserve(s.size);
    byte_view content = bytes.sub(s.file_offset, s.file_size, "section data");
    seg.bytes.assign(content.data, content.data + content.size);
    seg.bytes.resize(s.size, 0);
    segments.push_back(std::move(seg));
  }
  hasher.join();
  file.release();  // the segments hold every byte the analysis reads from here on

  std::vector<mapped_range> ranges;
  for (size_t k = 0; k < segments.size(); ++k) {
    const segment &s = segments[k];
    const image_section &from = img.sections[kept[k]];
    ranges.push_back({s.start, s.end(), s.bytes.data(), s.executable,
                      s.start + std::min(from.file_size, from.size)});
  }
  const address_map map(std::move(ranges));
  const reference_rules rules{&map, address_bias{bias}, img.immediates_are_addresses};

  // Seeds in host addresses, in executable sections only.
  std::vector<function_entry> seeds;
  seeds.reserve(img.seeds.size());
  for (auto &s : img.seeds) {
    uint64_t host;
    if (!rules.bias.to_host(s.address, host)) continue;
    const mapped_range *r = map.find(host);
    if (!r || !r->executable) continue;
    seeds.push_back({host, s.size, std::move(s.name), s.rank});
  }
  img.seeds.clear();
  img.seeds.shrink_to_fit();
  std::vector<function_entry> functions = resolve_seeds(std::move(seeds));

  unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  analysis a{map, rules, img.is_64bit, threads, progress};
  uint64_t exec_bytes = 0;
  for (const auto &r : map.ranges())
    if (r.executable) exec_bytes += r.end - r.start;
  a.total = 2 * exec_bytes;

  // Discovery: the targets of direct calls become functions, round after
  // round, until no new one turns up. Sizes are never re-derived here.
  std::vector<function_plan> plans;
  auto make_plans = [&] {
    plans.resize(functions.size());
    for (size_t i = 0; i < functions.size(); ++i) plans[i] = {functions[i].start, functions[i].size, 0};
    fill_limits(plans, map);
  };
  std::vector<size_t> todo(functions.size());
  for (size_t i = 0; i < todo.size(); ++i) todo[i] = i;
  for (unsigned round = 0; round < max_rounds && !todo.empty(); ++round) {
    make_plans();
    auto cs = a.chunks(plans, todo);
    std::vector<std::vector<uint64_t>> calls(cs.size());
    a.for_chunks(cs, [&](size_t c, code_walker &walker) {
      uint64_t bytes_done = 0;
      for (size_t k = cs[c].first; k < cs[c].second; ++k) {
        const function_plan &p = plans[todo[k]];
        bytes_done += walker.discover(p, calls[c]) - p.start;
      }
      a.done.fetch_add(bytes_done / 2, std::memory_order_relaxed);
    });
    std::vector<uint64_t> targets;
    for (auto &v : calls) targets.insert(targets.end(), v.begin(), v.end());
    calls.clear();
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    std::vector<function_entry> added;
    for (uint64_t t : targets) {
      const mapped_range *r = map.find(t);
      if (!r || !r->executable) continue;
      auto it = std::upper_bound(functions.begin(), functions.end(), t,
                                 [](uint64_t v, const function_entry &f) { return v < f.start; });
      if (it != functions.begin()) {
        const function_entry &f = *(it - 1);
        if (f.start == t || (f.size != 0 && t < f.start + f.size)) continue;
      }
      added.push_back({t, 0, {}, rank_entry});
    }
    if (added.empty()) break;
    std::vector<function_entry> all;
    all.reserve(functions.size() + added.size());
    std::merge(std::make_move_iterator(functions.begin()), std::make_move_iterator(functions.end()),
               std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()),
               std::back_inserter(all),
               [](const function_entry &x, const function_entry &y) { return x.start < y.start; });
    functions = std::move(all);
    todo.clear();
    size_t j = 0;
    for (size_t i = 0; i < functions.size(); ++i) {
      if (j < added.size() && functions[i].start == added[j].start) {
        todo.push_back(i);
        ++j;
      }
    }
  }

  // The discovery's scratch sits in the workers' arenas; hand it back
  // before the database's big arrays are filled.
  malloc_trim(0);
  // The final pass: every instruction and reference, in address order.
  make_plans();
  std::vector<size_t> all(functions.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  auto cs = a.chunks(plans, all);
  std::vector<decoded_code> code(cs.size());
  std::vector<uint64_t> ends(functions.size(), 0);
  std::vector<uint32_t> item_count(functions.size() + 1, 0);  // items per function, for dropping empty ones
  a.done.store(std::max<uint64_t>(a.done.load(), exec_bytes));
  a.for_chunks(cs, [&](size_t c, code_walker &walker) {
    uint64_t bytes_done = 0;
    decoded_code &out = code[c];
    for (size_t k = cs[c].first; k < cs[c].second; ++k) {
      size_t before = out.head_count();
      ends[k] = walker.emit(plans[k], out);
      item_count[k] = static_cast<uint32_t>(out.head_count() - before);
      bytes_done += ends[k] - plans[k].start;
    }
    a.done.fetch_add(bytes_done, std::memory_order_relaxed);
  });
  if (progress) progress(a.total, a.total);

  // Strings at the data references' targets.
  std::vector<uint32_t> targets;
  size_t code_items = 0, refs = 0;
  for (const auto &c : code) {
    code_items += c.head_count();
    refs += c.ref_to.size();
    for (uint32_t t : c.ref_to) {
      const mapped_range *r = map.find(t);
      if (r && !r->executable) targets.push_back(t);
    }
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  std::vector<string_item> strings = find_strings(map, targets);
  targets.clear();
  targets.shrink_to_fit();

  database_builder builder;
  builder.reserve(code_items + strings.size(), functions.size(), refs);
  builder.set_auto_analysis_done(true);
  builder.set_address_bias(bias);
  builder.set_property("source_format", img.format);
  builder.set_property("machine", img.is_64bit ? "x86-64" : "x86");
  std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  builder.set_property("source_name", name);
  builder.set_property("source_sha256", digest);
  builder.set_image_base(img.image_base);

  // Code and strings live in different sections, so one merge keeps the
  // items sorted and the builder has nothing to reorder.
  size_t si = 0;
  for (auto &c : code) {
    c.for_each_head([&](uint64_t ea, uint8_t length) {
      for (; si < strings.size() && strings[si].ea < ea; ++si) builder.add_item(strings[si].ea, strings[si].size, flag_string);
      builder.add_item(static_cast<ea_t>(ea), length, flag_code);
    });
    for (size_t i = 0; i < c.ref_from.size(); ++i) builder.add_xref(c.ref_from[i], c.ref_to[i], xref_kind::data);
    c = decoded_code{};
  }
  for (; si < strings.size(); ++si) builder.add_item(strings[si].ea, strings[si].size, flag_string);

  for (size_t i = 0; i < functions.size(); ++i) {
    if (item_count[i] == 0) continue;
    function_meta meta;
    meta.name = functions[i].name.empty() ? "sub_" + hex(functions[i].start + bias).substr(2)
                                          : std::move(functions[i].name);
    builder.add_function(static_cast<ea_t>(functions[i].start), static_cast<ea_t>(ends[i]), std::move(meta));
  }
  for (auto &s : segments) builder.add_segment(std::move(s));

  std::string error;
  auto db = builder.build(error);
  if (!db) throw format_error("analysis produced an inconsistent database: " + error);
  return db;
}

}  // namespace

std::optional<database> analyze_file(const std::string &path, std::string &error,
                                     const progress_fn &progress, const analysis_options &options) {
  try {
    return analyze(path, progress, options);
  } catch (const format_error &e) {
    error = one_line(e.what());
  } catch (const std::bad_alloc &) {
    error = "out of memory";
  } catch (const std::exception &e) {
    error = one_line(std::string("cannot analyse: ") + e.what());
  }
  return std::nullopt;
}

std::optional<database> analyze_file(const std::string &path, std::string &error, const progress_fn &progress) {
  return analyze_file(path, error, progress, analysis_options{});
}

}  // namespace tessarin::analysis
