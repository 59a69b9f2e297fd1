// From a file to the host's database: let its format reader describe it, lay
// its sections out, find the functions, decode them on every core, find the
// strings, and hand everything to the builder in address order.
#include "analysis/analyze.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>

#include "analysis/emit.h"
#include "analysis/functions.h"
#include "analysis/image.h"
#include "analysis/layout.h"
#include "analysis/mapped_file.h"
#include "analysis/parallel.h"
#include "common/file_digest.h"
#include "common/input_file.h"
#include "common/text.h"
#include "common/threads.h"

namespace tessarin::analysis {
namespace {

constexpr uint64_t max_file_size = uint64_t{4} << 30;

const format_reader *const formats[] = {&coff_format, &elf_format, &pe_format, &archive_format, &macho_format};

// The format reader of the bytes; throws when there is none.
const format_reader &reader_for(byte_view bytes) {
  if (bytes.size == 0) throw bad_file_error("empty file");
  if (bytes.size > max_file_size) throw bad_file_error("file too large (over 4 GiB)");
  const format_reader *reader = nullptr;
  for (const format_reader *f : formats)
    if (f->recognise(bytes)) reader = f;
  if (!reader) throw bad_file_error("not an ELF or PE file");
  return *reader;
}

// The digest that names the binary the database is of, worked out beside
// the analysis, which needs it only at the end.
class background_digest {
 public:
  explicit background_digest(std::string known) : value_(std::move(known)) {}
  ~background_digest() { stop_ = true; }
  background_digest(const background_digest &) = delete;
  background_digest &operator=(const background_digest &) = delete;

  bool known() const { return !value_.empty() || task_.started(); }
  // compute() returns the digest, or nullopt with error set (or once stop is set).
  template <typename Compute>
  void start(Compute compute) {
    task_.start([this, compute] {
      if (auto d = compute(stop_, error_)) value_ = std::move(*d);
    });
  }
  std::string get() {
    task_.join();
    if (value_.empty()) throw bad_file_error("cannot read: " + error_);
    return value_;
  }

 private:
  std::string value_, error_;
  std::atomic<bool> stop_{false};
  background_task task_;  // last: it works on everything above
};

// All the analysis takes from the file's bytes: without a lender, they may go
// once it is loaded.
struct loaded_image {
  image img;
  image_layout layout;
};

// The name --arch gives the architecture of a file that has no slices.
std::string_view slice_name(arch a) {
  switch (a) {
    case arch::x86: return "i386";
    case arch::x86_64: return "x86_64";
    case arch::arm64: return "arm64";
    case arch::arm: case arch::thumb: return "arm";
  }
  return "";
}

loaded_image load(byte_view bytes, const format_reader &reader, const std::shared_ptr<const void> &lender,
                  const std::string &slice) {
  loaded_image out;
  out.img.slice = slice;
  reader.load(bytes, out.img);
  if (!slice.empty() && !out.img.properties.contains("slice") && slice_name(out.img.machine) != slice)
    throw bad_file_error("no " + slice + " slice: the file holds " + std::string(slice_name(out.img.machine)) +
                         " alone");
  // Linked bytes are copied into the segments: the lender's pages are let go
  // and read again from the file, which would undo the relocations.
  if (!out.img.linked_bytes.empty()) {
    const byte_view linked{out.img.linked_bytes.data(), out.img.linked_bytes.size()};
    out.layout = lay_out(linked, out.img.sections, out.img.preferred_bias, nullptr);
    std::vector<uint8_t>().swap(out.img.linked_bytes);
  } else {
    out.layout = lay_out(bytes, out.img.sections, out.img.preferred_bias, lender);
  }
  return out;
}

// Own [start, end) ranges as sorted, disjoint host ranges; what lies outside
// the host's addresses is left out.
std::vector<std::pair<uint32_t, uint32_t>> host_ranges(std::vector<std::pair<uint64_t, uint64_t>> own,
                                                       const address_bias &bias) {
  std::sort(own.begin(), own.end());
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto &[start, end] : own) {
    uint64_t host_start, host_last;
    if (end <= start || !bias.to_host(start, host_start) || !bias.to_host(end - 1, host_last)) continue;
    const auto s = static_cast<uint32_t>(host_start);
    const uint32_t e = static_cast<uint32_t>(std::min<uint64_t>(host_last + 1, 0xFFFFFFFFull));
    if (!out.empty() && s <= out.back().second)
      out.back().second = std::max(out.back().second, e);
    else
      out.emplace_back(s, e);
  }
  return out;
}

// What each GOT slot holds once loaded, in host addresses, by slot: the
// address its relocation gives (a position-independent file's slots are
// zero until then), else the word as the file stands (a program at a fixed
// address). Slots that hold no address of the image are left out.
std::vector<std::pair<uint32_t, uint32_t>> got_slot_values(const image &img, const host_pointer_slots &pointers,
                                                           const address_map &map, const reference_rules &rules) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  if (img.got_sections.empty()) return out;
  const host_pointer_slots bound = to_host(pointer_slots{true, img.bound_slots}, rules.bias);
  const unsigned w = rules.pointer_size;
  auto relocated = [](const host_pointer_slots &slots, uint64_t host, uint32_t &value) {
    const size_t i = slots.lower_bound(host);
    if (i == slots.at.size() || slots.at[i] != host) return false;
    value = slots.target[i];
    return true;
  };
  // The GOT's words once each, and only the mapped ones: headers may claim
  // more, or the same words many times.
  const std::vector<std::pair<uint32_t, uint32_t>> got = host_ranges(img.got_sections, rules.bias);
  const std::vector<mapped_range> &ranges = map.ranges();
  size_t next = 0;
  for (const auto &[lo, hi] : got) {
    while (next < ranges.size() && ranges[next].end <= lo) ++next;
    for (size_t k = next; k < ranges.size() && ranges[k].start < hi; ++k) {
      const mapped_range &r = ranges[k];
      const uint64_t from = std::max<uint64_t>(lo, r.start), to = std::min<uint64_t>(hi, r.end);
      for (uint64_t slot = from; slot + w <= to; slot += w) {
        uint32_t value = host_pointer_slots::no_target;
        if (!relocated(pointers, slot, value) && !relocated(bound, slot, value)) {
          uint64_t own = 0, host;
          std::memcpy(&own, r.bytes + (slot - r.start), w);
          if (own != 0 && rules.bias.to_host(own, host)) value = static_cast<uint32_t>(host);
        }
        if (value != host_pointer_slots::no_target) out.emplace_back(static_cast<uint32_t>(slot), value);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A reference to a constant that names its text is a reference to the text
// too, from the same instruction, before it: the text is what the
// instruction's first reference shows. host: (constant, text) in host
// addresses, a constant naming one text or more.
void refer_through_text_pointers(std::vector<std::pair<uint32_t, uint32_t>> host, decoded_functions &decoded) {
  if (host.empty()) return;
  std::stable_sort(host.begin(), host.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  for (decoded_code &code : decoded.code) {
    std::vector<uint32_t> from, to;
    for (size_t i = 0; i < code.ref_to.size(); ++i) {
      for (auto it = std::lower_bound(host.begin(), host.end(), std::make_pair(code.ref_to[i], uint32_t{0}));
           it != host.end() && it->first == code.ref_to[i]; ++it) {
        from.push_back(code.ref_from[i]);
        to.push_back(it->second);
        code.addressed.push_back(it->second);
      }
      from.push_back(code.ref_from[i]);
      to.push_back(code.ref_to[i]);
    }
    if (to.size() == code.ref_to.size()) continue;
    code.ref_from = std::move(from);
    code.ref_to = std::move(to);
    std::sort(code.addressed.begin(), code.addressed.end());
    code.addressed.erase(std::unique(code.addressed.begin(), code.addressed.end()), code.addressed.end());
  }
}

std::vector<std::pair<uint32_t, uint32_t>> own_text_pointers(const std::vector<std::pair<uint64_t, uint64_t>> &own,
                                                             const address_bias &bias) {
  std::vector<std::pair<uint32_t, uint32_t>> host;
  for (const auto &[constant, text] : own) {
    uint64_t c, t;
    if (bias.to_host(constant, c) && bias.to_host(text, t))
      host.emplace_back(static_cast<uint32_t>(c), static_cast<uint32_t>(t));
  }
  return host;
}

// A Rust &str in data names its text: code that takes the pair (the first
// of a static array of them too) refers to the text.
std::vector<std::pair<uint32_t, uint32_t>> literal_texts(const std::vector<literal_pair> &pairs) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  out.reserve(pairs.size());
  for (const literal_pair &l : pairs) out.emplace_back(l.at, l.text);
  return out;
}

database analyze(loaded_image loaded, const std::string &name, const progress_fn &progress,
                 const analysis_options &options, background_digest &digest) {
  image &img = loaded.img;
  if (options.note)
    for (const std::string &line : img.notes) options.note(line);
  const address_map map = map_of(loaded.layout);
  reference_rules rules{&map, address_bias{loaded.layout.bias}, img.immediates_are_addresses};
  rules.based_addresses = img.machine == arch::x86 && img.immediates_are_addresses;
  // An ELF program at a fixed address may still hold position-independent
  // code (objects built -fPIE, Debian's default): it finds the GOT as a
  // library does.
  rules.got_relative = img.machine == arch::x86 && (!img.immediates_are_addresses || img.format == "ELF32");
  rules.got = img.got;
  std::sort(img.more_gots.begin(), img.more_gots.end());
  if (!img.more_gots.empty()) rules.more_gots = &img.more_gots;
  rules.pointer_size = pointer_size(img.machine);
  rules.literals = img.go_literals     ? literal_convention::go
                   : img.rust_literals ? literal_convention::c
                                       : literal_convention::none;
  code_modes modes;
  if (img.machine == arch::arm || img.machine == arch::thumb) {
    modes.initial = img.machine == arch::thumb ? code_modes::thumb : img.modes.initial;
    auto to_host = [&](std::vector<std::pair<uint64_t, code_modes::mode>> &own,
                       std::vector<std::pair<uint64_t, code_modes::mode>> &host_changes) {
      std::stable_sort(own.begin(), own.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
      for (const auto &[at, mode] : own)
        if (uint64_t host; rules.bias.to_host(at, host) && (host_changes.empty() || host_changes.back().first != host))
          host_changes.emplace_back(host, mode);
    };
    to_host(img.modes.changes, modes.changes);
    to_host(img.modes.starts, modes.starts);
    rules.modes = &modes;
  }
  const host_pointer_slots pointers = to_host(img.pointers, rules.bias);
  img.pointers = {};
  rules.pointers = &pointers;
  const std::vector<std::pair<uint32_t, uint32_t>> got_values = got_slot_values(img, pointers, map, rules);
  if (!got_values.empty()) rules.got_values = &got_values;
  const unsigned threads = options.threads ? options.threads : worker_threads();
  function_names names;
  std::vector<function_entry> functions = seed_functions(img.seeds, rules, names, threads);

  uint64_t exec_bytes = 0;
  for (const auto &r : map.ranges())
    if (r.executable) exec_bytes += r.end - r.start;
  // Discovery reports half of the executable bytes, the final pass all of them.
  flow_facts flow;
  flow.add(no_return_slots(img.no_return_slots, rules.bias));
  code_pass pass(rules, flow, img.machine, threads, progress, 2 * exec_bytes);

  early_code early;
  discover_functions(functions, names, map, rules, img.machine, pass, flow, &early);
  // The discovery's scratch sits in the workers' arenas; hand it back
  // before the database's big arrays are filled.
  malloc_trim(0);
  // The final pass copies most functions from discovery: the code's pages
  // come back only where it decodes again.
  for (const segment &seg : loaded.layout.segments)
    if (seg.executable) seg.let_go(0, seg.size());
  pass.at_least_done(exec_bytes);
  decoded_functions decoded = decode_functions(functions, map, pass, &early);
  pass.finished();
  const std::vector<literal_pair> literal_pairs =
      rules.literals != literal_convention::none
          ? data_literal_pairs(map, rules.bias, rules.pointer_size, &pointers)
          : std::vector<literal_pair>{};
  std::vector<std::pair<uint32_t, uint32_t>> text_pointers = own_text_pointers(img.text_pointers, rules.bias);
  if (img.rust_literals) {
    const auto tables = literal_texts(literal_pairs);
    text_pointers.insert(text_pointers.end(), tables.begin(), tables.end());
  }
  refer_through_text_pointers(std::move(text_pointers), decoded);
  // The code is decoded: its pages go before the strings' come in.
  for (const segment &seg : loaded.layout.segments)
    if (seg.executable) seg.let_go(0, seg.size());

  std::vector<uint32_t> function_starts;
  function_starts.reserve(functions.size());
  for (const function_entry &f : functions) function_starts.push_back(static_cast<uint32_t>(f.start));
  const string_rules string_rules{
      options.utf16_strings, rules.bias, rules.pointer_size, host_ranges(img.address_tables, rules.bias), &pointers,
      function_starts,
      data_literals(literal_pairs)};
  const std::vector<string_item> strings = referenced_strings(decoded.code, map, string_rules);
  // The digest is the last thing the database needs: it goes on being
  // worked out while the database is filled.
  const source_facts source{img.format, img.machine, img.image_base, name};
  // The item table is filled next; the file's pages come back when read.
  for (const segment &seg : loaded.layout.segments) seg.let_go(0, seg.size());
  database db = emit_database(decoded, functions, names, strings, loaded.layout.segments, loaded.layout.bias, source);
  db.properties["source_sha256"] = digest.get();
  for (auto &[key, value] : img.properties) db.properties[key] = std::move(value);
  if (!options.utf16_strings) db.properties[strings_property].assign(1, 'c');  // not = "c": g++ 12 warns falsely (-Wrestrict)
  return db;
}

// Every failure as one line, without the file's name: the caller adds it.
template <typename Analysis>
std::optional<database> one_line_on_failure(std::string &error, Analysis &&analysis) {
  try {
    return analysis();
  } catch (const bad_file_error &e) {
    error = one_line(e.what());
  } catch (const std::bad_alloc &) {
    error = "out of memory";
  } catch (const std::exception &e) {
    error = one_line(std::string("cannot analyse: ") + e.what());
  }
  return std::nullopt;
}

}  // namespace

std::optional<database> analyze_file(const std::string &path, std::string &error, const progress_fn &progress,
                                     const analysis_options &options) {
  return one_line_on_failure(error, [&] {
    // Opened before the mapping: when both are the one file, the digest is
    // read through this descriptor, and none of its pages stay with the process.
    input_file own;
    std::string own_error;
    if (options.sha256.empty()) own.open(path, own_error);
    // The database's segments refer to the mapping, which lives as long as they do.
    auto file = std::make_shared<mapped_file>(path);
    const format_reader &reader = reader_for(file->view());
    background_digest digest(options.sha256);
    struct stat opened {}, named {};
    const bool same_file = own.is_open() && ::fstat(own.fd(), &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
                           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
    if (!digest.known() && same_file)
      // The bytes mapped, should the file have grown since.
      digest.start([fd = own.fd(), size = file->view().size](const std::atomic<bool> &stop, std::string &why) {
        return sha256_fd(fd, why, &stop, size);
      });
    else if (!digest.known())
      digest.start([bytes = file->view()](const std::atomic<bool> &stop, std::string &) {
        return sha256_hex(bytes.data, bytes.size, stop);
      });
    loaded_image loaded = load(file->view(), reader, file, options.slice);
    file->seal();
    // Through the mapping, the digest is done before the pages go.
    if (options.sha256.empty() && !same_file) digest.get();
    // Hashed and loaded: only what the analysis reads comes back.
    file->let_go();
    const size_t slash = path.find_last_of('/');
    return analyze(std::move(loaded), path.substr(slash == std::string::npos ? 0 : slash + 1), progress, options,
                   digest);
  });
}

std::vector<universal_slice> universal_slices(std::span<const uint8_t> bytes) {
  return universal_slices(byte_view{bytes.data(), bytes.size()});
}

std::vector<universal_slice> universal_slices(const std::string &path) {
  try {
    const mapped_file file(path);
    return universal_slices(file.view());
  } catch (const std::exception &) {
    return {};
  }
}

std::optional<database> analyze_file(const std::string &path, std::string &error, const progress_fn &progress) {
  return analyze_file(path, error, progress, analysis_options{});
}

std::optional<database> analyze_bytes(std::span<const uint8_t> bytes, const std::string &name, std::string &error,
                                      const progress_fn &progress, const analysis_options &options) {
  return one_line_on_failure(error, [&] {
    const byte_view view{bytes.data(), bytes.size()};
    const format_reader &reader = reader_for(view);
    background_digest digest(options.sha256);
    if (!digest.known())
      digest.start([view](const std::atomic<bool> &stop, std::string &) { return sha256_hex(view.data, view.size, stop); });
    return analyze(load(view, reader, nullptr, options.slice), name, progress, options, digest);
  });
}

}  // namespace tessarin::analysis
