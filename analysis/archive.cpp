// A static library (System V or GNU ar, BSD's long names too) read as one
// image: each object member's sections laid out after the last member's,
// its functions named member:function. One project file holds the archive,
// as one file on disk is one binary to the store; batch takes each member
// as a binary of its own (archive_members).
#include <algorithm>
#include <charconv>
#include <string>

#include "analysis/archive.h"
#include "analysis/image.h"

namespace tessarin::analysis {
namespace {

constexpr uint64_t header_size = 60;

struct member {
  std::string name;
  byte_view data;
};

uint64_t decimal(byte_view field, const char *what) {
  const std::string_view text(reinterpret_cast<const char *>(field.data), field.size);
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return 0;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data() + first, text.data() + text.size(), v);
  if (ec != std::errc() || text.find_first_not_of(' ', static_cast<size_t>(end - text.data())) != std::string_view::npos)
    throw bad_file_error(std::string("corrupted archive: ") + what + " is not a number");
  return v;
}

// The members, with GNU's and BSD's long names resolved; the archive's own
// tables (its symbol index, its long names) are not members.
std::vector<member> members_of(byte_view file) {
  std::vector<member> out;
  byte_view long_names;
  for (uint64_t at = 8; at < file.size;) {
    if (file.size - at == 1 && file.data[at] == '\n') break;  // padding after the last member
    const byte_view header = file.sub(at, header_size, "an archive member's header");
    if (!header.matches(58, "`\n")) throw bad_file_error("corrupted archive: a member's header is damaged");
    const uint64_t size = decimal(header.sub(48, 10, "size"), "a member's size");
    if (!file.contains(at + header_size, size))
      throw bad_file_error("truncated or corrupted: an archive member extends past the end of the file");
    byte_view data = file.sub(at + header_size, size, "an archive member");
    std::string name(reinterpret_cast<const char *>(header.data), 16);
    name.erase(name.find_last_not_of(' ') + 1);
    at += header_size + size + (size & 1);
    if (name == "/" || name == "/SYM64/" || name == "__.SYMDEF" || name == "__.SYMDEF SORTED") continue;
    if (name == "//") {
      long_names = data;
      continue;
    }
    if (name.size() > 3 && name.compare(0, 3, "#1/") == 0) {  // BSD: the name leads the data
      const uint64_t n = decimal(byte_view{header.data + 3, 13}, "a member's name length");
      if (n > data.size) throw bad_file_error("corrupted archive: a member's name is longer than the member");
      name = std::string(byte_view{data.data, n}.c_string());
      data = {data.data + n, data.size - n};
      if (name.rfind("__.SYMDEF", 0) == 0) continue;
    } else if (name.size() > 1 && name[0] == '/') {  // GNU: an offset into the long names
      const uint64_t offset = decimal(byte_view{header.data + 1, 15}, "a member's name offset");
      if (offset >= long_names.size) throw bad_file_error("corrupted archive: a member's name lies outside the names table");
      const byte_view rest{long_names.data + offset, long_names.size - offset};
      name = std::string(rest.c_string());
      name = name.substr(0, name.find('\n'));
    }
    if (!name.empty() && name.back() == '/') name.pop_back();
    out.push_back({name.empty() ? "member" : name, data});
  }
  return out;
}

const format_reader *reader_of(byte_view member) {
  for (const format_reader *f : {&elf_format, &pe_format, &coff_format})
    if (f->recognise(member)) return f;
  return nullptr;
}

uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

void load_archive(byte_view file, image &out) {
  if (file.matches(0, "!<thin>\n"))
    throw bad_file_error("a thin archive: its members are files of their own; analyse those");
  const std::vector<member> members = members_of(file);
  uint64_t next = 0x1000;
  bool first = true;
  bool pointers_known = true;
  for (const member &m : members) {
    const format_reader *reader = reader_of(m.data);
    if (!reader) continue;  // an import library's stubs, a text file
    image part;
    try {
      reader->load(m.data, part);
    } catch (const bad_file_error &e) {
      // An object of no code or data (a placeholder, notes only) adds nothing.
      if (std::string_view(e.what()) == "no mapped sections") continue;
      throw bad_file_error(m.name + ": " + e.what());
    }
    if (first) {
      out.format = part.format;
      out.machine = part.machine;
      out.immediates_are_addresses = part.immediates_are_addresses;
      out.got = 0;
    } else if (part.machine != out.machine) {
      throw bad_file_error("the archive holds objects of two processors (" + m.name + ")");
    }
    // Position-independent code anywhere reads no immediates as addresses;
    // the one GOT the analysis follows is the first member's.
    out.immediates_are_addresses = out.immediates_are_addresses && part.immediates_are_addresses;
    out.go_literals = out.go_literals || part.go_literals;
    out.rust_literals = out.rust_literals || part.rust_literals;
    uint64_t low = UINT64_MAX, high = 0;
    for (const image_section &s : part.sections) {
      low = std::min(low, s.address);
      high = std::max(high, s.address + s.size);
    }
    if (part.sections.empty()) continue;
    const uint64_t shift = next - (low & ~uint64_t{0xFFF});
    const uint64_t bytes_at = out.linked_bytes.size();
    const byte_view source = part.linked_bytes.empty() ? m.data : byte_view{part.linked_bytes.data(), part.linked_bytes.size()};
    out.linked_bytes.insert(out.linked_bytes.end(), source.data, source.data + source.size);
    for (image_section &s : part.sections) {
      s.address += shift;
      s.file_offset += bytes_at;
      s.name = m.name + ":" + s.name;
      out.sections.push_back(std::move(s));
    }
    for (function_seed &seed : part.seeds) {
      seed.address += shift;
      if (!seed.name.empty()) seed.name = m.name + ":" + seed.name;
      out.seeds.push_back(std::move(seed));
    }
    for (uint64_t slot : part.no_return_slots) out.no_return_slots.push_back(slot + shift);
    for (auto [start, end] : part.address_tables) out.address_tables.emplace_back(start + shift, end + shift);
    for (const std::string &note : part.notes) out.notes.push_back(m.name + ": " + note);
    for (const pointer_slot &p : part.pointers.slots)
      out.pointers.slots.push_back({p.at + shift, p.target ? p.target + shift : 0});
    pointers_known = pointers_known && part.pointers.known;
    if (part.got) (first ? out.got : out.more_gots.emplace_back()) = part.got + shift;
    if (first) out.image_base = next;
    first = false;
    next = align_up(high + shift, 0x1000) + 0x1000;
    if (next > 0xFFFFFFFFull) throw bad_file_error("the archive's objects exceed 4 GiB");
  }
  if (first) throw bad_file_error("an archive without an object of x86 or x86-64 code");
  out.pointers.known = pointers_known;
  out.pointers.finish();
  out.properties["archive_members"] = std::to_string(members.size());
}

bool recognise_archive(byte_view file) { return file.matches(0, "!<arch>\n") || file.matches(0, "!<thin>\n"); }

}  // namespace

const format_reader archive_format = {recognise_archive, load_archive};

std::vector<archive_member> archive_members(byte_view file) {
  if (!file.matches(0, "!<arch>\n")) return {};
  std::vector<archive_member> out;
  for (const member &m : members_of(file))
    if (reader_of(m.data)) out.push_back({m.name, static_cast<uint64_t>(m.data.data - file.data), m.data.size});
  return out;
}

}  // namespace tessarin::analysis
