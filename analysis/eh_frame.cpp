// FDEs through libdw's dwarf_next_cfi over the section's own bytes.
#include "analysis/eh_frame.h"

#include <elfutils/libdw.h>
#include <gelf.h>

#include <optional>
#include <unordered_map>

namespace tessarin::analysis {
namespace {

// One pointer in a DW_EH_PE encoding; nullopt for one this reader does not
// follow. Throws bad_file_error when the entry ends first.
std::optional<uint64_t> read_encoded(byte_cursor &in, uint8_t encoding, bool is_64bit, uint64_t field_address) {
  if (encoding == 0xFF) return std::nullopt;  // omitted
  constexpr const char *what = "a pointer in .eh_frame";
  uint64_t value = 0;
  switch (encoding & 0x0F) {
    case 0x00: value = is_64bit ? in.u64(what) : in.u32(what); break;
    case 0x01: value = in.varint(what); break;
    case 0x02: value = in.u16(what); break;
    case 0x03: value = in.u32(what); break;
    case 0x04: value = in.u64(what); break;
    case 0x09: value = in.signed_varint(what); break;
    case 0x0A: value = static_cast<uint64_t>(int64_t{static_cast<int16_t>(in.u16(what))}); break;
    case 0x0B: value = static_cast<uint64_t>(int64_t{static_cast<int32_t>(in.u32(what))}); break;
    case 0x0C: value = in.u64(what); break;
    default: return std::nullopt;
  }
  switch (encoding & 0x70) {
    case 0x00: break;
    case 0x10: value += field_address; break;
    default: return std::nullopt;  // text-, data- and function-relative: not used on x86
  }
  if (encoding & 0x80) return std::nullopt;  // indirect
  if (!is_64bit) value &= 0xFFFFFFFFull;
  return value;
}

// The FDE pointer encoding a CIE declares; -1 when its FDEs cannot be read.
int cie_encoding(const Dwarf_CIE &cie, bool is_64bit) {
  const char *aug = cie.augmentation;
  if (!aug || aug[0] == '\0') return 0;
  if (aug[0] != 'z' || !cie.augmentation_data) return -1;
  constexpr const char *what = "a CIE's augmentation data";
  byte_cursor in(byte_view{cie.augmentation_data, cie.augmentation_data_size});
  int encoding = 0;
  try {
    for (size_t i = 1; aug[i] && i < 16; ++i) {
      switch (aug[i]) {
        case 'R':
          encoding = in.u8(what);
          break;
        case 'L':
          in.skip(1, what);
          break;
        case 'P': {
          const uint8_t personality = in.u8(what);
          if (!read_encoded(in, personality & 0x7F, is_64bit, 0)) return -1;
          break;
        }
        case 'S':
        case 'B':
          break;
        default:
          return encoding;  // 'z' says the rest can be skipped
      }
    }
  } catch (const bad_file_error &) {
    return -1;
  }
  return encoding;
}

}  // namespace

void read_eh_frame(byte_view frame, uint64_t frame_address, bool is_64bit, std::vector<function_seed> &seeds) {
  // libdw reads the entries' class and byte order from an ELF identification.
  unsigned char ident[EI_NIDENT] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3,
                                    static_cast<unsigned char>(is_64bit ? ELFCLASS64 : ELFCLASS32), ELFDATA2LSB,
                                    EV_CURRENT};
  Elf_Data data{};
  data.d_buf = const_cast<uint8_t *>(frame.data);
  data.d_size = frame.size;
  data.d_type = ELF_T_BYTE;
  data.d_version = EV_CURRENT;
  data.d_align = 1;

  std::unordered_map<Dwarf_Off, int> encodings;
  auto encoding_of = [&](Dwarf_Off cie_offset) {
    auto it = encodings.find(cie_offset);
    if (it != encodings.end()) return it->second;
    Dwarf_CFI_Entry entry;
    Dwarf_Off next;
    int e = -1;
    if (dwarf_next_cfi(ident, &data, true, cie_offset, &next, &entry) == 0 &&
        dwarf_cfi_cie_p(&entry))
      e = cie_encoding(entry.cie, is_64bit);
    encodings.emplace(cie_offset, e);
    return e;
  };

  Dwarf_Off offset = 0;
  // Each entry takes at least four bytes, so this bounds the walk.
  for (uint64_t guard = frame.size / 4 + 1; guard > 0 && offset < frame.size; --guard) {
    Dwarf_CFI_Entry entry;
    Dwarf_Off next = 0;
    int r = dwarf_next_cfi(ident, &data, true, offset, &next, &entry);
    // A zero length ends one object's entries; a linked image may hold more
    // after it (mingw's crtend leaves one in the middle).
    if (r == 1 && frame.contains(offset, 4) && frame.u32(offset, ".eh_frame") == 0) {
      offset += 4;
      continue;
    }
    if (r != 0 || next <= offset) break;
    if (dwarf_cfi_cie_p(&entry)) {
      encodings.emplace(offset, cie_encoding(entry.cie, is_64bit));
    } else {
      const int encoding = encoding_of(entry.fde.CIE_pointer);
      const uint8_t *start = entry.fde.start;
      const uint8_t *end = entry.fde.end;
      if (encoding >= 0 && start >= frame.data && end <= frame.data + frame.size && start <= end) {
        const uint64_t at = static_cast<uint64_t>(start - frame.data);
        byte_cursor in(frame.sub(at, static_cast<uint64_t>(end - start), "an FDE"));
        // An FDE cut short is passed over, as is one in an encoding not followed.
        try {
          auto location = read_encoded(in, static_cast<uint8_t>(encoding), is_64bit, frame_address + at);
          auto range = location ? read_encoded(in, static_cast<uint8_t>(encoding & 0x0F), is_64bit, 0)
                                : std::nullopt;
          if (location && range && *location != 0 && *range != 0)
            seeds.push_back({*location, *range, {}, rank_unwind});
        } catch (const bad_file_error &) {
        }
      }
    }
    offset = next;
  }
}

}  // namespace tessarin::analysis
