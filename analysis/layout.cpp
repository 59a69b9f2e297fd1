#include "analysis/layout.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "common/hex.h"

namespace tessarin::analysis {
namespace {

constexpr uint64_t host_space = uint64_t{1} << 32;
// Zero-filled bytes mapped for the whole image, at most.
constexpr uint64_t max_zero_fill = uint64_t{64} << 20;

// Sections by address; one overlapping another already placed is left out.
std::vector<size_t> keep_sections(std::vector<image_section> &sections) {
  std::vector<size_t> order(sections.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return sections[a].address < sections[b].address; });
  std::vector<size_t> kept;
  uint64_t zero_fill = 0;
  for (size_t i : order) {
    const image_section &s = sections[i];
    if (s.address + s.size < s.address) throw bad_file_error("corrupted: a section wraps around the address space");
    if (!kept.empty()) {
      const image_section &prev = sections[kept.back()];
      if (s.address < prev.address + prev.size) continue;
    }
    // Zero fill holds no string and no code, so past a budget a section's
    // tail is left unmapped rather than the file refused: a small program
    // may rightly declare a huge zeroed buffer, and a hostile one may claim
    // gigabytes of it.
    image_section &placed = sections[i];
    uint64_t fill = placed.size - std::min(placed.file_size, placed.size);
    uint64_t allowed = std::min(fill, max_zero_fill - zero_fill);
    placed.size -= fill - allowed;
    zero_fill += allowed;
    if (placed.size == 0) continue;
    kept.push_back(i);
  }
  if (kept.empty()) throw bad_file_error("no mapped sections");
  return kept;
}

// Zero fill that no page holds until written, which nothing does: a read
// maps the system's one zero page, so a huge .bss costs no memory. Releasing
// its pages (as a lent view's are) keeps it zero.
std::shared_ptr<const void> zero_pages(uint64_t size) {
  void *p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return std::shared_ptr<const void>(p, [size](const void *q) { ::munmap(const_cast<void *>(q), size); });
}

}  // namespace

image_layout lay_out(byte_view file, std::vector<image_section> &sections, uint64_t preferred_bias,
                     const std::shared_ptr<const void> &lender) {
  const std::vector<size_t> kept = keep_sections(sections);
  const uint64_t low = sections[kept.front()].address;
  uint64_t high = 0;
  for (size_t i : kept) high = std::max(high, sections[i].address + sections[i].size);
  image_layout out;
  if (high > host_space) {
    out.bias = preferred_bias != 0 && preferred_bias <= low ? preferred_bias : low & ~uint64_t{0xFFF};
    if (high - out.bias > host_space)
      throw bad_file_error("the image spans more than 4 GiB; the host's addresses are 32-bit");
  }

  out.segments.reserve(kept.size());
  out.stored.reserve(kept.size());
  for (size_t i : kept) {
    const image_section &s = sections[i];
    segment seg;
    seg.name = s.name.empty() ? "seg_" + hex(s.address).substr(2) : s.name;
    seg.start = static_cast<ea_t>(s.address - out.bias);
    seg.executable = s.executable;
    byte_view content = file.sub(s.file_offset, s.file_size, "section data");
    if (lender && content.size >= s.size) {
      seg.view = content.data;
      seg.view_size = s.size;
      seg.lender = lender;
    } else if (content.size == 0) {
      seg.lender = zero_pages(s.size);
      seg.view = static_cast<const uint8_t *>(seg.lender.get());
      seg.view_size = s.size;
    } else {
      // The analysis reads zero fill as bytes, so a section with some is copied.
      seg.bytes.reserve(s.size);
      seg.bytes.assign(content.data, content.data + std::min(content.size, s.size));
      seg.bytes.resize(s.size, 0);
    }
    out.segments.push_back(std::move(seg));
    out.stored.push_back(std::min(s.file_size, s.size));
  }
  return out;
}

address_map map_of(const image_layout &layout) {
  std::vector<mapped_range> ranges;
  ranges.reserve(layout.segments.size());
  for (size_t k = 0; k < layout.segments.size(); ++k) {
    const segment &s = layout.segments[k];
    ranges.push_back({s.start, s.end(), s.data(), s.executable, s.start + layout.stored[k]});
  }
  return address_map(std::move(ranges));
}

}  // namespace tessarin::analysis
