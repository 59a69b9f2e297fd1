// The mapped image in host addresses, for lookups while decoding.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tessarin::analysis {

struct mapped_range {
  uint64_t start;  // host address
  uint64_t end;
  const uint8_t *bytes;
  bool executable;
  // Where the file's bytes end. The zero fill after them is never decoded:
  // a small file may claim a gigabyte of it.
  uint64_t code_end;
};

class address_map {
 public:
  // ranges sorted by start, disjoint.
  explicit address_map(std::vector<mapped_range> ranges) : ranges_(std::move(ranges)) {}

  const mapped_range *find(uint64_t ea) const {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), ea,
                               [](uint64_t a, const mapped_range &r) { return a < r.start; });
    if (it == ranges_.begin()) return nullptr;
    --it;
    return ea < it->end ? &*it : nullptr;
  }

  const std::vector<mapped_range> &ranges() const { return ranges_; }

 private:
  std::vector<mapped_range> ranges_;
};

// Where the binary's own addresses land in the host's.
struct address_bias {
  uint64_t bias = 0;
  // A raw address from an instruction, as a host address, if it can be one.
  bool to_host(uint64_t own, uint64_t &host) const {
    if (own < bias) return false;
    host = own - bias;
    return host < (uint64_t{1} << 32);
  }
};

}  // namespace tessarin::analysis
