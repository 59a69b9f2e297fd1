// The stubs of an ELF procedure linkage table: one function each, named as
// disassemblers name them, after the import whose slot the stub jumps
// through ("puts@plt").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/image.h"
#include "common/bytes.h"

namespace tessarin::analysis {

// A slot the dynamic loader fills with an import's address.
struct import_slot {
  uint64_t slot = 0;  // the binary's own address
  std::string name;
  bool data = false;  // a GOT entry (GLOB_DAT), which .plt.got's short stubs jump through
};

// Code that holds PLT stubs: one of .plt, .plt.sec or .plt.got as mapped,
// or, without section headers, a stretch where they are looked for.
struct plt_range {
  uint64_t address = 0;
  byte_view bytes;
  // The section's entry size: a stub every stride bytes, named or not. 0:
  // only the stubs whose slot an import names are taken.
  uint64_t stride = 0;
  bool binder = false;  // .plt: it may open with the lazy binder's entry
};

// .plt, .plt.sec, .plt.got, and lld's .iplt of IFUNC stubs.
bool is_plt_section(const std::string &name);

// The stride of a PLT section's stubs from its name and sh_entsize.
uint64_t plt_stride(const std::string &name, uint64_t entry_size);

// The slot an x86 stub jumps through: [endbr] [bnd] jmp *slot, where slot
// is RIP-relative (x86-64), absolute, or an offset from the GOT in ebx
// (i386, when got is not 0); length: the stub's bytes up to the jump's end.
bool x86_stub_slot(const uint8_t *p, uint64_t available, uint64_t ea, bool is_64bit, uint64_t got, uint64_t &slot,
                   uint64_t &length);

// slots: sorted by slot. got: where 32-bit position-independent stubs
// address their slots from (.got.plt), 0 when unknown. Appends a sized seed
// per stub, named after the import its slot is bound to; the lazy binder's
// entry at the head of .plt is a function of its own.
void plt_stub_seeds(const plt_range &plt, const std::vector<import_slot> &slots, arch machine, uint64_t got,
                    std::vector<function_seed> &out);

}  // namespace tessarin::analysis
