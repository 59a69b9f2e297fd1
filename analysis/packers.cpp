#include "analysis/packers.h"

#include <algorithm>
#include <string_view>

namespace tessarin::analysis {

bool has_upx_mark(byte_view file) {
  constexpr std::string_view mark = "UPX!";
  auto holds = [&](uint64_t from, uint64_t length) {
    const auto *begin = reinterpret_cast<const char *>(file.data + from);
    return std::string_view(begin, length).find(mark) != std::string_view::npos;
  };
  const uint64_t head = std::min<uint64_t>(file.size, 4096);
  const uint64_t tail = std::min<uint64_t>(file.size, 64);
  return holds(0, head) || holds(file.size - tail, tail);
}

}  // namespace tessarin::analysis
